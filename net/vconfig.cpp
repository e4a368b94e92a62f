// vconfig: adds and removes 802.1Q VLAN interfaces and sets their flags,
// priority maps and the kernel's naming scheme, one request per call.
#include "core/entries.h"
#include "net/vconfig.h"

#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_vlan.h>
#include <linux/sockios.h>

namespace {

struct vconfig_keyword {
    const char *word;
    int number; // kernel command or name type
    int words;  // words on the command line, the program's name included
};

constexpr vconfig_keyword vconfig_commands[] = {
    {"add", ADD_VLAN_CMD, 4},
    {"rem", DEL_VLAN_CMD, 3},
    {"set_name_type", SET_VLAN_NAME_TYPE_CMD, 3},
    // The kernel reads the flag from the flag field and its new value from
    // the QoS field: "set_flag IF FLAG-NUM 0|1".
    {"set_flag", SET_VLAN_FLAG_CMD, 5},
    {"set_egress_map", SET_VLAN_EGRESS_PRIORITY_CMD, 5},
    {"set_ingress_map", SET_VLAN_INGRESS_PRIORITY_CMD, 5},
    {nullptr, 0, 0},
};

constexpr vconfig_keyword vconfig_name_types[] = {
    {"VLAN_PLUS_VID", VLAN_NAME_TYPE_PLUS_VID, 0},
    {"VLAN_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_PLUS_VID_NO_PAD, 0},
    {"DEV_PLUS_VID", VLAN_NAME_TYPE_RAW_PLUS_VID, 0},
    {"DEV_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, 0},
    {nullptr, 0, 0},
};

const vconfig_keyword *vconfig_find_keyword(const vconfig_keyword *table, const char *word) {
    for (; table->word; table++)
        if (strcasecmp(table->word, word) == 0)
            return table;
    qv_show_usage();
}

const char conf_file_name[] = "/proc/net/vlan/config";

} // namespace

void vconfig_request(int argc, char **argv, struct vlan_ioctl_args *req) {
    struct vlan_ioctl_args &ifr = *req;
    memset(&ifr, 0, sizeof ifr);
    const vconfig_keyword *cmd = vconfig_find_keyword(vconfig_commands, argv[1]);
    ifr.cmd = cmd->number;
    if (argc != cmd->words)
        qv_show_usage();

    if (ifr.cmd == SET_VLAN_NAME_TYPE_CMD) {
        ifr.u.name_type = unsigned(vconfig_find_keyword(vconfig_name_types, argv[2])->number);
    } else {
        if (strlen(argv[2]) >= IFNAMSIZ)
            qv_error_msg_and_die("if_name >= %d chars\n", IFNAMSIZ);
        strcpy(ifr.device1, argv[2]);
        switch (ifr.cmd) {
        case SET_VLAN_FLAG_CMD:
            ifr.u.flag = unsigned(qv_xgetularg10(argv[3]));
            ifr.vlan_qos = short(qv_xgetularg10_bnd(argv[4], 0, 1));
            break;
        case ADD_VLAN_CMD:
            ifr.u.VID = int(qv_xgetularg10_bnd(argv[3], 0, 4095));
            break;
        case SET_VLAN_EGRESS_PRIORITY_CMD:
        case SET_VLAN_INGRESS_PRIORITY_CMD:
            ifr.u.skb_priority = unsigned(qv_xgetularg10(argv[3]));
            ifr.vlan_qos = short(qv_xgetularg10_bnd(argv[4], 0, 7));
            break;
        default:
            break;
        }
    }
}

int vconfig_main(int argc, char **argv) {
    if (argc < 3)
        qv_show_usage();
    // Without the kernel's VLAN support there is nothing to talk to.
    if (open(conf_file_name, O_RDONLY | O_CLOEXEC) < 0)
        qv_perror_msg_and_die("open %s", conf_file_name);
    struct vlan_ioctl_args ifr;
    vconfig_request(argc, argv, &ifr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ioctl(fd, SIOCSIFVLAN, &ifr) < 0)
        qv_perror_msg_and_die("socket or ioctl error for %s", argv[1]);
    return 0;
}
