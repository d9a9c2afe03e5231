// The client side of the remote archive protocol: one TCP connection per
// program run, a text login with a scrambled password, then data frames that
// the server answers with a result code.  All texts go to the monitor.
#pragma once

#include <cstdint>

#include "arc_protocol.hpp"
#include "arc_records.hpp"

// Seconds the client waits for any answer.
inline constexpr int kAnswerWaitSeconds = 100;

// 0 connected; -1 when the host can't be resolved or the connect fails (the
// socket is then -1).  An open socket is closed first.
int QX_Connect(int port, const char* host, int* sock);
// Prints "Socket schliessen; s=%d"; shuts down and closes an open socket and
// sets it to -1.
void QX_CleanupSocket(int* sock);
// Sends all bytes in pieces of at most 8192: the bytes sent, or the negated
// errno (the socket is then closed).  A closed peer never raises SIGPIPE.
int QX_SendEx(int* sock, int length, const char* data);
// One receive after waiting at most timeout seconds: bytes received; 0 on
// timeout (socket left open) or when the server closed the connection (the
// socket is then closed, the connection being gone); -1 on error (closed).
int recvEx(int* sock, char* buffer, int size, int flags, int timeout);
// Send, then one answer block within 100 s: bytes sent, or a negative value.
int QX_SendReceiveEx(int* sock, const char* request, int length, char* answer, int answer_size);
// 1 accepted, -1 refused, else the failed exchange's result (0 or less).
int QX_Login(int* sock, const char* user, char* password);
// Connect and log in; prints the outcome with the password masked.
int QXNetApi_Login(int port, const char* host, const char* user, char* password, int* sock);
void QXNetApi_Logout(int* sock);

int ServerAnmeldung(RemoteServer* server, int* sock);
// The server's result code when an answer arrived, else the exchange's
// negative result.
int ServerSendFrame(int* sock, uint32_t code, int payload_length, const uint8_t* payload);
int ServerWriteArchiv(int n, const int32_t* remote, const double* values, int* sock, int inter, double time);
int ServerWriteArchivStatus(int n, const int32_t* remote, const uint32_t* status, int* sock, int inter, double time);
int ServerWriteIst(int n, const int32_t* remote, const double* values, int* sock, int inter, double time);
int ServerWriteStatus(int n, const int32_t* remote, const uint32_t* status, int* sock, int inter, double time);

namespace arc {

// The exchange and the frame with another answer wait, for the tests of the
// timeout path (the program always waits kAnswerWaitSeconds).
int SendReceiveWithin(int* sock, const char* request, int length, char* answer, int answer_size, int timeout_seconds);
int SendFrameWithin(int* sock, uint32_t code, int payload_length, const uint8_t* payload, int timeout_seconds);

// The password as the monitor lines show it.
inline constexpr char kMaskedPassword[] = "********";

}  // namespace arc
