// Sockets of closed connections whose server has not closed its end yet.
//
// A client that closes a connection sends its goodbye and closes its socket
// without waiting, while the server keeps counting the session until it has
// torn it down. A connection budget that closes a connection to make room
// for another would then have the server count one connection too many when
// the new one arrives. The closing side keeps a duplicate of the socket here
// instead of waiting itself; the next connection to the same server first
// waits until the server has closed the ends of every socket kept so far
// (which has usually happened by then). So the server never holds more
// sessions of this process than the connections open in it plus those
// whose close was not followed by a connect yet, and the close costs no
// wait.
#pragma once

#include <chrono>
#include <string>

namespace zelk::sql::detail {

// How long a server that does not close its end is waited for, per socket.
inline constexpr std::chrono::milliseconds kServerCloseWait{250};

// Takes `fd`, a duplicate of a socket to server `server` (any key naming the
// server) whose connection was just closed; it is closed here once the
// server has closed its end, or kServerCloseWait after it came.
void KeepUntilServerCloses(const std::string& server, int fd);

// Waits until the server has closed its end of every socket kept for it so
// far (each at most until its time is up), and closes them.
void AwaitServerCloses(const std::string& server);

}  // namespace zelk::sql::detail
