// Network helpers: raw ICMP socket, port and host lookups.
#pragma once

#include "lib/types.h"

struct hostent;
struct sockaddr_in;

int create_icmp_socket();
u16 qv_lookup_port(const char *port, const char *protocol, u16 default_port);
hostent *xgethostbyname(const char *name);
void qv_lookup_host_addr(sockaddr_in *s_in, const char *host);
int qv_tcp_connect(sockaddr_in *s_addr);
