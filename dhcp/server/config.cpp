// The server's keyword file: defaults, line syntax, value parsers.

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/ether.h>
#include <strings.h>

#include "dhcp/daemon.h"
#include "dhcp/server/config.h"
#include "dhcp/server/static_leases.h"
#include "dhcp/wire.h"
#include "lib/alloc.h"

struct server_config server_config;

const config_keyword config_keywords[] = {
    {"start", config_parse_ip, &server_config.start, "192.168.1.100"},
    {"end", config_parse_ip, &server_config.end, "192.168.1.199"},
    {"interface", config_parse_string, &server_config.interface, "eth0"},
    {"option", config_parse_option, &server_config.options, ""},
    {"opt", config_parse_option, &server_config.options, ""},
    {"max_leases", config_parse_number, &server_config.max_leases, "254"},
    {"remaining", config_parse_yes_no, &server_config.remaining, "yes"},
    {"auto_time", config_parse_number, &server_config.auto_time, "7200"},
    {"decline_time", config_parse_number, &server_config.decline_time, "3600"},
    {"conflict_time", config_parse_number, &server_config.conflict_time, "3600"},
    {"offer_time", config_parse_number, &server_config.offer_time, "60"},
    {"min_lease", config_parse_number, &server_config.min_lease, "60"},
    {"lease_file", config_parse_string, &server_config.lease_file, "/var/lib/misc/dazere.leases"},
    {"pidfile", config_parse_string, &server_config.pidfile, "/var/run/dazere.pid"},
    {"notify_file", config_parse_string, &server_config.notify_file, ""},
    {"siaddr", config_parse_ip, &server_config.siaddr, "0.0.0.0"},
    {"sname", config_parse_string, &server_config.sname, ""},
    {"boot_file", config_parse_string, &server_config.boot_file, ""},
    {"static_lease", config_parse_static_lease, &server_config.static_leases, ""},
    {"", nullptr, nullptr, ""},
};

// ---- value parsers ----------------------------------------------------------

int config_parse_ip(const char *line, void *arg) {
    struct in_addr addr;
    if (inet_aton(line, &addr)) {
        memcpy(arg, &addr.s_addr, 4);
        return 1;
    }
    struct hostent *host = gethostbyname(line);
    if (host && host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list[0]) {
        memcpy(arg, host->h_addr_list[0], 4);
        return 1;
    }
    return 0;
}

int config_parse_string(const char *line, void *arg) {
    char **dest = (char **)arg;
    free(*dest);
    *dest = qv_xstrdup(line);
    return 1;
}

// Whole text as an unsigned number of at most 32 bits (base 0); the same
// on 32- and 64-bit boards.
static int parse_u32(const char *text, u32 *value) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    *value = (u32)v;
    // strtoull takes "-1" as a huge number: a sign is no part of a u32.
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    return *end == '\0' && errno == 0 && v <= 0xFFFFFFFFULL && *p != '-';
}

int config_parse_number(const char *line, void *arg) {
    u32 v;
    int ok = parse_u32(line, &v);
    memcpy(arg, &v, sizeof(v));
    return ok;
}

int config_parse_yes_no(const char *line, void *arg) {
    u8 *dest = (u8 *)arg;
    if (!strcasecmp(line, "yes")) {
        *dest = 1;
        return 1;
    }
    if (!strcasecmp(line, "no")) {
        *dest = 0;
        return 1;
    }
    return 0;
}

// Next token of s (advanced past it and one delimiter), or null.
static char *next_token(char **s, const char *delims) {
    char *p = *s;
    p += strspn(p, delims);
    if (!*p) {
        *s = p;
        return nullptr;
    }
    char *end = p + strcspn(p, delims);
    if (*end)
        *end++ = '\0';
    *s = end;
    return p;
}

static int parse_signed(const char *text, long long lo, long long hi, long long *value) {
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    *value = v;
    return *text && *end == '\0' && errno == 0 && v >= lo && v <= hi;
}

static int parse_unsigned_low(const char *text, unsigned long long *value) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    *value = v;
    return *text && *end == '\0';
}

int config_parse_option(const char *line, void *arg) {
    configured_option **head = (configured_option **)arg;
    char buf[512];
    safe_strncpy(buf, line, sizeof(buf));
    char *rest = buf;
    char *name = next_token(&rest, " \t=");
    if (!name)
        return 0;
    const dhcp_option *row = nullptr;
    for (const dhcp_option *r = dhcp_options; r->code; r++) {
        if (dhcp_option_name_equals(r, name)) {
            row = r;
            break;
        }
    }
    if (!row)
        return 0;

    int retval = 0;
    for (;;) {
        char *val = next_token(&rest, ", \t");
        if (!val)
            return retval;
        u8 data[255];
        int length = option_lengths[row->flags & TYPE_MASK];
        retval = 0;
        switch (row->flags & TYPE_MASK) {
        case OPT_IP:
            retval = config_parse_ip(val, data);
            break;
        case OPT_IP_PAIR: {
            retval = config_parse_ip(val, data);
            char *second = next_token(&rest, ", \t/-");
            retval = retval && second && config_parse_ip(second, data + 4);
            break;
        }
        case OPT_STRING: {
            size_t n = strlen(val);
            if (n > 254)
                n = 254;
            memcpy(data, val, n);
            length = (int)n;
            retval = n > 0;
            break;
        }
        case OPT_BOOLEAN:
            retval = config_parse_yes_no(val, data);
            break;
        case OPT_U8: {
            unsigned long long v;
            retval = parse_unsigned_low(val, &v);
            data[0] = (u8)v;
            break;
        }
        case OPT_U16: {
            unsigned long long v;
            retval = parse_unsigned_low(val, &v);
            u16 n = htons((u16)v);
            memcpy(data, &n, 2);
            break;
        }
        case OPT_S16: {
            long long v;
            retval = parse_signed(val, LLONG_MIN, LLONG_MAX, &v);
            u16 n = htons((u16)v);
            memcpy(data, &n, 2);
            break;
        }
        case OPT_U32: {
            u32 v;
            retval = parse_u32(val, &v);
            u32 n = htonl(v);
            memcpy(data, &n, 4);
            break;
        }
        case OPT_S32: {
            long long v;
            retval = parse_signed(val, INT32_MIN, INT32_MAX, &v);
            u32 n = htonl((u32)(int32_t)v);
            memcpy(data, &n, 4);
            break;
        }
        default:
            return 0;
        }
        if (!retval)
            return 0;
        attach_option(head, row, data, length);
        if (!(row->flags & OPT_LIST))
            return retval;
    }
}

int config_parse_static_lease(const char *line, void *arg) {
    static_lease_node **head = (static_lease_node **)arg;
    char buf[512];
    safe_strncpy(buf, line, sizeof(buf));
    char *rest = buf;
    char *mac_text = next_token(&rest, " \t");
    char *ip_text = next_token(&rest, " \t");
    if (!mac_text || !ip_text)
        return 0;
    struct ether_addr mac_addr;
    if (!ether_aton_r(mac_text, &mac_addr))
        return 0;
    u32 ip;
    if (!config_parse_ip(ip_text, &ip))
        return 0;
    u8 *mac = (u8 *)xmalloc(6);
    memcpy(mac, mac_addr.ether_addr_octet, 6);
    u32 *ipp = (u32 *)xmalloc(sizeof(u32));
    *ipp = ip;
    addStaticLease(head, mac, ipp);
    return 1;
}

// ---- the file -----------------------------------------------------------------

int read_config(const char *file) {
    for (const config_keyword *k = config_keywords; k->keyword[0]; k++) {
        if (k->def[0])
            k->handler(k->def, k->var);
    }
    FILE *in = fopen(file, "re");
    if (!in) {
        ledra_logging(LEDRA_ERROR, "unable to open config file: %s", file);
        return 0;
    }
    char buffer[80];
    int lm = 0;
    bool in_comment = false; // rest of a physical line after "#"
    while (fgets(buffer, sizeof(buffer), in)) {
        lm++;
        char *nl = strchr(buffer, '\n');
        bool line_ends = nl != nullptr;
        if (nl)
            *nl = '\0';
        if (in_comment) {
            // Still the physical line that a comment began on.
            if (line_ends)
                in_comment = false;
            continue;
        }
        char *hash = strchr(buffer, '#');
        if (hash) {
            *hash = '\0';
            if (!line_ends)
                in_comment = true;
        }

        char *p = buffer + strspn(buffer, " \t");
        if (!*p)
            continue;
        char *token = p;
        p += strcspn(p, " \t");
        if (!*p)
            continue; // nothing after the keyword
        *p++ = '\0';
        if (!*p)
            continue;
        char *line = p + strspn(p, " \t=");
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' ||
                         line[n - 1] == '\v' || line[n - 1] == '\f'))
            line[--n] = '\0';

        for (const config_keyword *k = config_keywords; k->keyword[0]; k++) {
            if (!strcasecmp(token, k->keyword)) {
                if (!k->handler(line, k->var)) {
                    ledra_logging(LEDRA_ERROR, "Failure parsing line %d of %s", lm, file);
                    // A bad line puts the setting back to its default.
                    if (k->def[0])
                        k->handler(k->def, k->var);
                }
            }
        }
    }
    fclose(in);
    return 1;
}
