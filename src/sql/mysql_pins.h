// The statement that pins every MySQL session to the rules the compiler's
// literals assume (see the top of mysql.cpp), sent with a session's first
// statement. A failing pin fails that statement and the connection is
// closed. Tests put a statement the server refuses in its place to see
// that happen; nothing else changes it, and only while no MySQL connection
// is in use.
#pragma once

#include <string>

namespace zelk::sql::detail {

std::string& MysqlSessionPins();

}  // namespace zelk::sql::detail
