// Network helpers: raw ICMP socket, port and host lookups.
#pragma once

#include "lib/types.h"

struct hostent;
struct sockaddr_in;

int create_icmp_socket();
// Gives up set-user-id and set-group-id rights for good (real ids into all
// three of each); ends the process when they do not go.
void xdrop_privileges();
u16 qv_lookup_port(const char *port, const char *protocol, u16 default_port);
hostent *xgethostbyname(const char *name);
void qv_lookup_host_addr(sockaddr_in *s_in, const char *host);
int qv_tcp_connect(sockaddr_in *s_addr);

// The IPv4 address (network order) in dotted form, written into buf,
// which holds at least INET_ADDRSTRLEN (16) bytes; returns buf.
const char *dotted(u32 addr, char *buf);
