// Windows keeps inet_pton/inet_ntop and the byte-order helpers in Winsock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
