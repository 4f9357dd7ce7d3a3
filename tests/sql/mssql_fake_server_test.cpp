// The SQL Server driver against the real unixODBC and FreeTDS libraries,
// talking to a small TDS server in this file: it answers the pre-login,
// records the login packet the driver sends (user, password, database and
// application name as the server would see them), and then either hangs up or
// accepts the login and answers each request with what a test scripts,
// including a failure at the exact moment a test needs one. RPC requests (the
// statements with arguments) are decoded, so a test sees each argument as the
// driver declared and sent it. No SQL Server is needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sql/driver.h"
#include "support/row_texts.h"
#include "zelk/cfg.h"
#include "zelk/sql/sql.h"

namespace zelk::sql {
namespace {

// ---------------------------------------------------------------- encoding

std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F, n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    for (int k = 1; k < n; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size())
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6), out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12), out += char(0x80 | (cp >> 6 & 0x3F)),
          out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18), out += char(0x80 | (cp >> 12 & 0x3F)),
          out += char(0x80 | (cp >> 6 & 0x3F)), out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += char(c);
    } else {
      out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
  }
  return out;
}

void putU16(std::string& b, std::uint16_t v) {
  b += char(v & 0xFF), b += char(v >> 8);
}
void putU32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += char(v >> (8 * i) & 0xFF);
}
void putUcs2(std::string& b, std::u16string_view s) {
  for (char16_t c : s) putU16(b, c);
}
std::uint16_t getU16(std::string_view b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}
std::uint32_t getU32(std::string_view b, std::size_t at) {
  return std::uint32_t(getU16(b, at)) | std::uint32_t(getU16(b, at + 2)) << 16;
}
std::u16string getUcs2(std::string_view b, std::size_t at, std::size_t chars) {
  std::u16string out;
  for (std::size_t i = 0; i < chars && at + 2 * i + 1 < b.size(); ++i)
    out += char16_t(getU16(b, at + 2 * i));
  return out;
}

// ---------------------------------------------------------------- tokens

std::string doneToken(std::uint16_t status = 0, std::uint64_t rows = 0) {
  std::string b = "\xFD";
  putU16(b, status | (rows ? 0x10 : 0));
  putU16(b, 0xC1);
  for (int i = 0; i < 8; ++i) b += char(rows >> (8 * i) & 0xFF);
  return b;
}

std::string errorToken(std::uint32_t number, std::string_view message) {
  std::string body;
  putU32(body, number);
  body += char(1), body += char(16);  // state, class
  putU16(body, std::uint16_t(message.size()));
  putUcs2(body, utf16(message));
  body += char(0), body += char(0);  // server, procedure
  putU32(body, 1);
  std::string b = "\xAA";
  putU16(b, std::uint16_t(body.size()));
  return b + body;
}

// The server's report that the session is now in database `name`.
std::string databaseChange(std::string_view name, std::string_view old) {
  std::string body = "\x01";
  auto put = [&](std::string_view v) {
    auto wide = utf16(v);
    body += char(wide.size());
    putUcs2(body, wide);
  };
  put(name);
  put(old);
  std::string b = "\xE3";
  putU16(b, std::uint16_t(body.size()));
  return b + body;
}

// A result of NVARCHAR(4000) columns, every value non-NULL.
std::string nvarcharResult(const std::vector<std::string>& names,
                           const std::vector<std::vector<std::string>>& rows) {
  std::string b = "\x81";
  putU16(b, std::uint16_t(names.size()));
  for (const auto& name : names) {
    putU32(b, 0);     // user type
    putU16(b, 0x01);  // nullable
    b += '\xE7';
    putU16(b, 8000);
    b += std::string("\x09\x04\xD0\x00\x34", 5);  // collation
    auto wide = utf16(name);
    b += char(wide.size());
    putUcs2(b, wide);
  }
  for (const auto& row : rows) {
    b += '\xD1';
    for (const auto& v : row) {
      auto wide = utf16(v);
      putU16(b, std::uint16_t(wide.size() * 2));
      putUcs2(b, wide);
    }
  }
  return b + doneToken(0, rows.size());
}

// ---------------------------------------------------------------- RPC requests

// One parameter of an RPC request: its TDS type and its value, text values
// in UTF-8 and integers in decimal.
struct RpcParam {
  std::string name;
  std::uint8_t type = 0;
  bool plp = false;  // NVARCHAR(MAX) and the like: the value in chunks
  bool null = false;
  std::string value;
};

// An RPC request (a prepared or parameterized statement): the procedure, by
// number (sp_executesql 10, sp_prepexec 13, sp_execute 12 ...) or by name.
struct RpcCall {
  int procId = 0;
  std::string procName;
  std::vector<RpcParam> params;
  bool ok = false;  // false: a part of the packet this decoder does not know

  // The parameter declarations ("@P1 nvarchar(max)"), empty when absent.
  std::string declarations() const {
    for (const auto& p : params)
      if (p.value.starts_with("@P")) return p.value;
    return {};
  }
};

class RpcReader {
 public:
  explicit RpcReader(std::string_view b) : b_(b) {}

  RpcCall read() {
    RpcCall call;
    std::uint16_t nameLen = u16();
    if (nameLen == 0xFFFF) {
      call.procId = u16();
    } else {
      call.procName = utf8(ucs2(nameLen));
    }
    u16();  // option flags
    while (good_ && at_ < b_.size()) {
      RpcParam p;
      p.name = utf8(ucs2(u8()));
      u8();  // status
      p.type = u8();
      if (!value(p)) return call;
      call.params.push_back(std::move(p));
    }
    call.ok = good_;
    return call;
  }

 private:
  bool value(RpcParam& p) {
    switch (p.type) {
      case 0x26:    // INTN
      case 0x68:    // BITN
      case 0x6D: {  // FLTN
        u8();       // maximum length
        std::size_t len = u8();
        p.null = len == 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < len; ++i) v |= std::uint64_t(u8()) << (8 * i);
        if (p.type == 0x26 && len > 0 && len < 8 && (v >> (8 * len - 1)) & 1)
          v |= ~std::uint64_t(0) << (8 * len);  // sign-extend
        p.value = p.type == 0x6D ? std::string("float") : std::to_string(std::int64_t(v));
        return true;
      }
      case 0xE7:    // NVARCHAR
      case 0xEF:    // NCHAR
      case 0xA7:    // VARCHAR
      case 0xAF: {  // CHAR
        std::uint16_t max = u16();
        skip(5);  // collation
        bool wide = p.type == 0xE7 || p.type == 0xEF;
        std::string raw;
        if (max == 0xFFFF) {
          p.plp = true;
          if (!plp(raw, p.null)) return false;
        } else {
          std::uint16_t len = u16();
          p.null = len == 0xFFFF;
          if (!p.null) raw = bytes(len);
        }
        p.value = wide ? utf8(getUcs2(raw, 0, raw.size() / 2)) : raw;
        return good_;
      }
      case 0xA5:    // VARBINARY
      case 0xAD: {  // BINARY
        std::uint16_t max = u16();
        if (max == 0xFFFF) {
          p.plp = true;
          return plp(p.value, p.null);
        }
        std::uint16_t len = u16();
        p.null = len == 0xFFFF;
        if (!p.null) p.value = bytes(len);
        return good_;
      }
      case 0x22: {  // IMAGE
        u32();      // maximum length
        std::uint32_t len = u32();
        p.null = len == 0xFFFFFFFF;
        if (!p.null) p.value = bytes(len);
        return good_;
      }
      case 0x63:    // NTEXT
      case 0x23: {  // TEXT
        u32();      // maximum length
        skip(5);    // collation
        std::uint32_t len = u32();
        p.null = len == 0xFFFFFFFF;
        std::string raw = p.null ? std::string() : bytes(len);
        p.value = p.type == 0x63 ? utf8(getUcs2(raw, 0, raw.size() / 2)) : raw;
        return good_;
      }
      default:
        return false;
    }
  }

  bool plp(std::string& out, bool& null) {
    std::uint64_t total = u32();
    total |= std::uint64_t(u32()) << 32;
    null = total == ~std::uint64_t(0);
    if (null) return true;
    while (good_) {
      std::uint32_t chunk = u32();
      if (chunk == 0) return true;
      out += bytes(chunk);
    }
    return false;
  }

  std::uint8_t u8() {
    if (at_ + 1 > b_.size()) return good_ = false, 0;
    return std::uint8_t(b_[at_++]);
  }
  std::uint16_t u16() {
    if (at_ + 2 > b_.size()) return good_ = false, 0;
    auto v = getU16(b_, at_);
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (at_ + 4 > b_.size()) return good_ = false, 0;
    auto v = getU32(b_, at_);
    at_ += 4;
    return v;
  }
  std::string bytes(std::size_t n) {
    if (at_ + n > b_.size()) return good_ = false, std::string();
    std::string v(b_.substr(at_, n));
    at_ += n;
    return v;
  }
  std::u16string ucs2(std::size_t chars) { return getUcs2(bytes(2 * chars), 0, chars); }
  void skip(std::size_t n) { bytes(n); }

  std::string_view b_;
  std::size_t at_ = 0;
  bool good_ = true;
};

// ---------------------------------------------------------------- the server

struct Login {
  std::uint32_t tdsVersion = 0;
  std::string user, password, app, server, database;
};

struct Request {
  int connection = 0;
  std::uint8_t type = 0;  // 1 SQL batch, 3 RPC, 14 transaction manager
  std::string payload;    // after the ALL_HEADERS block
  std::string sql;        // SQL batch text, UTF-8
  bool reset = false;     // the client asked for the session to be reset first
  // Transaction manager request: 5 begin, 7 commit, 8 rollback.
  int tmRequest() const { return type == 14 && payload.size() >= 2 ? getU16(payload, 0) : -1; }
  RpcCall rpc() const { return type == 3 ? RpcReader(payload).read() : RpcCall{}; }
};

class FakeTdsServer {
 public:
  // Answers a request with a token stream; the default says done.
  using Responder = std::function<std::string(const Request&)>;
  // What a responder returns for a statement that runs until the client
  // cancels it: no answer until an attention comes, which is acknowledged.
  static inline const std::string kUntilCancelled = "until cancelled";

  // `silent`: accepts connections and never answers, not even the pre-login.
  explicit FakeTdsServer(bool acceptLogin, Responder respond = {}, bool silent = false)
      : acceptLogin_(acceptLogin), silent_(silent), respond_(std::move(respond)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeTdsServer() {
    stop_ = true;
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> sessions;
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

  int Port() const { return port_; }

  std::vector<Login> Logins() const {
    std::lock_guard lk(mu_);
    return logins_;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Connections() const { return connections_; }
  // Attentions that stopped a statement running until cancelled.
  int Attentions() const { return attentions_; }
  int ClosedConnections() const { return closed_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      int id = ++connections_;
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd, id] {
        serve(fd, id);
        ::close(fd);
        ++closed_;
      });
    }
  }

  struct Message {
    std::uint8_t type = 0;
    std::string payload;
    std::uint8_t status = 0;  // of the first packet
  };

  // One TDS message (all its packets), or nullopt when the client hung up.
  static std::optional<Message> readMessage(int fd) {
    std::string payload;
    std::optional<std::uint8_t> status;
    for (;;) {
      unsigned char head[8];
      if (!readAll(fd, head, 8)) return std::nullopt;
      if (!status) status = head[1];
      std::size_t len = std::size_t(head[2]) << 8 | head[3];
      if (len < 8) return std::nullopt;
      std::string body(len - 8, '\0');
      if (!readAll(fd, body.data(), body.size())) return std::nullopt;
      payload += body;
      if (head[1] & 0x01) return Message{std::uint8_t(head[0]), std::move(payload), *status};
    }
  }

  static bool readAll(int fd, void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got, n -= std::size_t(got);
    }
    return true;
  }

  // Sends a tabular response, split into packets of at most 4096 bytes.
  static void reply(int fd, std::string_view tokens) {
    constexpr std::size_t kRoom = 4096 - 8;
    std::size_t at = 0;
    do {
      std::size_t n = std::min(kRoom, tokens.size() - at);
      bool last = at + n == tokens.size();
      std::string packet = {
          '\x04', char(last ? 1 : 0), char((n + 8) >> 8), char((n + 8) & 0xFF), 0, 0, 1, 0};
      packet.append(tokens.substr(at, n));
      (void)::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      at += n;
    } while (at < tokens.size());
  }

  void serve(int fd, int id) {
    if (silent_) {
      while (readMessage(fd)) {
      }
      return;
    }
    if (!readMessage(fd)) return;  // PRELOGIN
    // VERSION and ENCRYPTION = not supported, so that the login comes in clear.
    std::string prelogin = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, char(0xFF)};
    prelogin += std::string("\x0F\x00\x07\xD0\x00\x00", 6);
    prelogin += '\x02';
    reply(fd, prelogin);
    auto login = readMessage(fd);
    if (!login || login->type != 0x10) return;
    recordLogin(login->payload);
    if (!acceptLogin_) return;

    std::string ack;
    std::string body = {0x01, 0x74, 0x00, 0x00, 0x04};
    auto prog = utf16("fake");
    body += char(prog.size());
    putUcs2(body, prog);
    body += std::string("\x01\x00\x00\x00", 4);
    ack = "\xAD";
    putU16(ack, std::uint16_t(body.size()));
    reply(fd, ack + body + doneToken());

    while (auto msg = readMessage(fd)) {
      Request r;
      r.connection = id;
      r.type = msg->type;
      r.reset = (msg->status & 0x08) != 0;
      std::string_view p = msg->payload;
      std::size_t headers = p.size() >= 4 && r.type != 6 ? getU32(p, 0) : 0;
      r.payload = std::string(p.substr(std::min(headers, p.size())));
      if (r.type == 1) r.sql = utf8(getUcs2(r.payload, 0, r.payload.size() / 2));
      if (r.type == 6) {
        // Attention (a cancel): every answer here is sent whole, so there is
        // nothing left to stop; acknowledge it.
        reply(fd, doneToken(0x20));
        continue;
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
      }
      std::string tokens = respond_ ? respond_(r) : std::string();
      if (tokens == kUntilCancelled) {
        auto next = readMessage(fd);
        if (!next) return;
        if (next->type == 6) ++attentions_;
        reply(fd, doneToken(0x20));  // DONE_ATTN: the statement is stopped
        continue;
      }
      reply(fd, tokens.empty() ? doneToken() : tokens);
    }
  }

  void recordLogin(std::string_view b) {
    auto field = [&](std::size_t at) { return getUcs2(b, getU16(b, at), getU16(b, at + 2)); };
    Login l;
    l.tdsVersion = getU32(b, 4);
    l.user = utf8(field(40));
    // The password is sent with each byte's nibbles swapped and XORed with 0xA5.
    std::string pw(b.substr(getU16(b, 44), 2 * std::size_t(getU16(b, 46))));
    for (auto& c : pw) {
      unsigned x = std::uint8_t(c) ^ 0xA5;
      c = char((x << 4 | x >> 4) & 0xFF);
    }
    l.password = utf8(getUcs2(pw, 0, pw.size() / 2));
    l.app = utf8(field(48));
    l.server = utf8(field(52));
    l.database = utf8(field(68));
    std::lock_guard lk(mu_);
    logins_.push_back(l);
  }

  bool acceptLogin_;
  bool silent_;
  Responder respond_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, closed_{0}, attentions_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::vector<Login> logins_;
  std::vector<Request> requests_;
};

std::string urlFor(const FakeTdsServer& server, const std::string& user,
                   const std::string& password, const std::string& database,
                   const std::string& app = "") {
  Cfg cfg{"mssql", "127.0.0.1", server.Port(), user, password};
  std::string url = cfg.dns(database);
  if (!app.empty())
    url += std::string(database.empty() ? "?" : "&") + "app%20name=" + percentEncode(app);
  return url;
}

// ---------------------------------------------------------------- login

TEST(MssqlFakeServer, HostileSettingsReachTheLoginPacketExactly) {
  const auto dump =
      std::filesystem::temp_directory_path() / ("zelk_mssql_dump_" + std::to_string(::getpid()));
  struct Case {
    std::string user, password, database, app;
  };
  const Case cases[] = {
      {"sa", "secret", "dbTest", "zelk"},
      // Each of these used to end the braced database value early and add or
      // replace an attribute of the driver.
      {"sa", "secret", "x};DATABASE=victim;X={", "zelk"},
      {"sa", "secret", "x};Encryption=require;X={", "zelk"},
      {"sa", "secret", "x};DumpFile=" + dump.string() + ";X={", "zelk"},
      {"sa", "secret", "x};Trusted_Connection=Yes;X={", "zelk"},
      {"sa", "secret", "}};TDS_Version=7.1;APP=evil;", "zelk"},
      {"sa", "secret", "a]b'c\"d;e=f{g}", "zelk"},
      {"sa", "secret", "tenant_\xC3\xA9t\xC3\xA9", "zelk"},
      // Values with braces or separators that can still be carried.
      {"a}b", "p;w=d{", "db", "a;b"},
      {"{x", "p}w", "db", "{app"},
      {"\xC3\xBCser", "p\xC3\xA4ss\xC3\xB6rd\xC3\xBF", "db", "z\xC3\xA9lk"},
      {"sa", "", "", "zelk"},
  };
  FakeTdsServer server(/*acceptLogin=*/false);
  std::uint32_t version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("user '" + c.user + "' password '" + c.password + "' database '" + c.database +
                 "' app '" + c.app + "'");
    const auto before = server.Logins().size();
    auto [db, err] = DB::Open("mssql", urlFor(server, c.user, c.password, c.database, c.app));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(db.Ping());  // the fake hangs up after the login
    (void)db.Close();        // done with it
    auto logins = server.Logins();
    ASSERT_EQ(logins.size(), before + 1) << "the driver sent no login";
    const Login& got = logins.back();
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.database, c.database);
    EXPECT_EQ(got.app, c.app);
    EXPECT_EQ(got.server, "127.0.0.1");
    if (version == 0) version = got.tdsVersion;
    EXPECT_EQ(got.tdsVersion, version);
    EXPECT_EQ(version, 0x74000004u) << "TDS 7.4";
  }
  EXPECT_FALSE(std::filesystem::exists(dump)) << "a value turned on the driver's dump file";
}

TEST(MssqlFakeServer, ValuesTheDriverWouldMisreadAreRefusedBeforeConnecting) {
  FakeTdsServer server(/*acceptLogin=*/false);
  struct Case {
    std::string user, password, app, setting;
  };
  const Case cases[] = {
      {"x};DATABASE=victim;X={", "p", "", "user name"},
      {"sa", "x};Encryption=off;X={", "", "password"},
      {"sa", "{p}", "", "password"},
      {"sa", "p", "a};TDS_Version=7.1;", "application name"},
      {"sa", "\xE2\x82\xAC", "", "password"},
  };
  for (const auto& c : cases) {
    auto [db, err] = DB::Open("mssql", urlFor(server, c.user, c.password, "db", c.app));
    ASSERT_TRUE(err) << c.setting;
    EXPECT_TRUE(err.Message().starts_with("mssql: the " + c.setting + " ")) << err.Message();
  }
  EXPECT_EQ(server.Connections(), 0);
}

// A name beyond ISO-8859-1 cannot travel in the login through the driver
// manager: the driver switches to it once connected, with the name quoted.
TEST(MssqlFakeServer, DatabaseBeyondLatin1IsSelectedWithAQuotedUse) {
  FakeTdsServer server(/*acceptLogin=*/true);
  const std::string name = "\xE4\xB8\xAD\xE6\x96\x87]; DROP DATABASE x; --";
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", name));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(db.Ping());
  auto logins = server.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].database, "");
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].sql, "USE [\xE4\xB8\xAD\xE6\x96\x87]]; DROP DATABASE x; --]");
}

// ---------------------------------------------------------------- transactions

std::vector<std::string> batches(const FakeTdsServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    if (r.type == 1) out.push_back(r.sql);
    if (r.type == 14) out.push_back("TM " + std::to_string(r.tmRequest()));
  }
  return out;
}

TEST(MssqlFakeServer, FailedCommitDiscardsTheConnection) {
  FakeTdsServer server(/*acceptLogin=*/true, [](const Request& r) {
    if (r.tmRequest() == 7)
      return errorToken(3930, "The current transaction cannot be committed") + doneToken(2);
    return std::string();
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);
  {
    auto [tx, berr] = db.Begin();
    ASSERT_FALSE(berr) << berr.Message();
    ASSERT_FALSE(tx.Exec("INSERT INTO t VALUES (1)").err);
    Error commit = tx.Commit();
    ASSERT_TRUE(commit) << "a failed COMMIT reported success";
    EXPECT_NE(commit.Message().find("cannot be committed"), std::string::npos) << commit.Message();
  }
  // Nothing may follow the failed COMMIT on that connection: switching
  // autocommit back on would end the transaction the caller was told failed.
  auto sent = batches(server);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "TM 7");
  EXPECT_FALSE(db.Ping());
  auto requests = server.Requests();
  EXPECT_EQ(requests.back().connection, 2)
      << "the connection with the failed COMMIT was handed out again";
  EXPECT_EQ(db.Stats().openConnections, 1);
}

TEST(MssqlFakeServer, IsolationLevelIsPutBackAndReadOnlyIsRefused) {
  FakeTdsServer server(/*acceptLogin=*/true);
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);
  for (bool commit : {true, false}) {
    auto [tx, berr] = db.Begin(TxOptions{IsolationLevel::Serializable, false});
    ASSERT_FALSE(berr) << berr.Message();
    ASSERT_FALSE(tx.Exec("UPDATE t SET a = 1").err);
    ASSERT_FALSE(commit ? tx.Commit() : tx.Rollback());
    auto sent = batches(server);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back(), "SET TRANSACTION ISOLATION LEVEL READ COMMITTED")
        << (commit ? "commit" : "rollback");
  }
  const auto before = server.Requests().size();
  auto [tx, rerr] = db.Begin(TxOptions{IsolationLevel::Default, true});
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Message(), "mssql: read-only transactions are not supported by SQL Server");
  EXPECT_EQ(server.Requests().size(), before) << "a refused transaction sent something";
  EXPECT_EQ(server.Connections(), 1);
}

// ---------------------------------------------------------------- results

// Text longer than one read of the driver, with a character cut at each
// read's edge, and a column name longer than 255 bytes.
TEST(MssqlFakeServer, LongTextAndLongColumnNamesComeBackWhole) {
  std::string cjk = "a";
  for (int i = 0; i < 2000; ++i)
    cjk += "\xE4\xB8\xAD";  // 3 bytes in UTF-8: one straddles byte 4095
  std::string emoji(2046, 'b');
  for (int i = 0; i < 900; ++i) emoji += "\xF0\x9F\x98\x80";  // surrogate pairs
  std::string accents;
  for (int i = 0; i < 3999; ++i) accents += "\xC3\xA9";
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";
  const std::vector<std::string> names = {longName, "v"};
  const std::vector<std::vector<std::string>> rows = {
      {cjk, "x"}, {emoji, ""}, {accents, "\xC3\xA9"}};
  FakeTdsServer server(/*acceptLogin=*/true, [&](const Request& r) {
    return r.type == 1 && r.sql.starts_with("SELECT") ? nvarcharResult(names, rows) : std::string();
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  auto [result, qerr] = db.Query("SELECT a, v FROM t");
  ASSERT_FALSE(qerr) << qerr.Message();
  EXPECT_EQ(result.ColumnNames(), names);
  std::size_t n = 0;
  while (result.Next()) {
    ASSERT_LT(n, rows.size());
    std::string text, v;
    ASSERT_FALSE(result.Scan(&text, &v));
    EXPECT_EQ(text.size(), rows[n][0].size()) << "row " << n;
    EXPECT_TRUE(text == rows[n][0]) << "row " << n;
    EXPECT_EQ(v, rows[n][1]);
    ++n;
  }
  EXPECT_FALSE(result.Err()) << result.Err().Message();
  EXPECT_EQ(n, rows.size());
}

TEST(MssqlFakeServer, StatementTextTravelsAsUtf8) {
  FakeTdsServer server(/*acceptLogin=*/true);
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(db.Exec("UPDATE t SET a = N'\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80'").err);
  auto sent = batches(server);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "UPDATE t SET a = N'\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80'");
}

// ---------------------------------------------------------------- open results

// Answers every statement with arguments with three rows named after its last
// argument: "7-a", "7-b", "7-c" for 7.
FakeTdsServer::Responder rowsNamedAfterTheArgument() {
  return [](const Request& r) {
    auto call = r.rpc();
    if (!call.ok || call.params.empty()) return std::string();
    const std::string k = call.params.back().value;
    return nvarcharResult({"v"}, {{k + "-a"}, {k + "-b"}, {k + "-c"}});
  };
}

// A statement run again on the same connection while a Cursor of its earlier
// run is open must leave that Cursor reading its own result: the statement's
// handle is busy and is not executed again under it.
TEST(MssqlFakeServer, OpenRowsKeepTheirResultWhenTheSameStatementRunsAgain) {
  const std::string sql = "SELECT v FROM t WHERE k = ?";
  enum class Again { ConnQuery, ConnExec, PreparedQuery, TxQuery };
  for (Again again : {Again::ConnQuery, Again::ConnExec, Again::PreparedQuery, Again::TxQuery}) {
    SCOPED_TRACE(int(again));
    FakeTdsServer server(/*acceptLogin=*/true, rowsNamedAfterTheArgument());
    auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
    ASSERT_FALSE(err) << err.Message();
    auto [conn, cerr] = db.AcquireConn();
    ASSERT_FALSE(cerr) << cerr.Message();
    Tx tx;
    if (again == Again::TxQuery) {
      auto [t, terr] = conn.Begin();
      ASSERT_FALSE(terr) << terr.Message();
      tx = std::move(t);
    }
    auto query = [&](long long k) {
      return again == Again::TxQuery ? tx.Query(sql, {k}) : conn.Query(sql, {k});
    };
    auto [first, ferr] = query(1);
    ASSERT_FALSE(ferr) << ferr.Message();
    ASSERT_TRUE(first.Next());
    std::string v;
    ASSERT_FALSE(first.Scan(&v));
    EXPECT_EQ(v, "1-a");

    // The connection still carries the first result: the second run may be
    // refused, but must not take that result's place.
    Cursor second;
    Error secondErr;
    switch (again) {
      case Again::ConnExec:
        secondErr = conn.Exec(sql, {2}).err;
        break;
      case Again::PreparedQuery: {
        auto [stmt, perr] = conn.Prepare(sql);
        ASSERT_FALSE(perr) << perr.Message();
        auto r = stmt.Query({2});
        second = std::move(r.value), secondErr = r.err;
        break;
      }
      default: {
        auto r = query(2);
        second = std::move(r.value), secondErr = r.err;
        break;
      }
    }
    // Without MARS the driver has one result in flight per connection and
    // refuses another statement until it is read.
    ASSERT_TRUE(secondErr) << "the statement ran under the open result";
    EXPECT_EQ(secondErr.SqlState(), "24000") << secondErr.Message();
    EXPECT_EQ(testenv::FirstColumnTexts(first), (std::vector<std::string>{"1-b", "1-c"}));
    EXPECT_FALSE(first.Close());
    (void)second.Close();  // the statement never ran

    // Once the first result is read, the statement runs again as usual.
    auto [third, terr] = query(3);
    ASSERT_FALSE(terr) << terr.Message();
    EXPECT_EQ(testenv::FirstColumnTexts(third), (std::vector<std::string>{"3-a", "3-b", "3-c"}));
  }
}

// Enough other statements to push the open statement out of the
// connection's statement cache: its handle must stay with the Cursor reading it.
TEST(MssqlFakeServer, OpenRowsOutliveTheirStatementsEviction) {
  FakeTdsServer server(/*acceptLogin=*/true, rowsNamedAfterTheArgument());
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  auto [conn, cerr] = db.AcquireConn();
  ASSERT_FALSE(cerr) << cerr.Message();
  auto [first, ferr] = conn.Query("SELECT v FROM t WHERE k = ?", {1});
  ASSERT_FALSE(ferr) << ferr.Message();
  ASSERT_TRUE(first.Next());
  for (std::size_t i = 0; i <= detail::kStmtCacheSize; ++i) {
    // Refused while the first result is unread; prepared and cached all the same.
    EXPECT_TRUE(conn.Exec("UPDATE t SET n = ? WHERE i = " + std::to_string(i), {2}).err);
  }
  EXPECT_EQ(testenv::FirstColumnTexts(first), (std::vector<std::string>{"1-b", "1-c"}));
  ASSERT_FALSE(first.Close());
  // The connection works on, the evicted statement included.
  auto [again, aerr] = conn.Query("SELECT v FROM t WHERE k = ?", {4});
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(testenv::FirstColumnTexts(again), (std::vector<std::string>{"4-a", "4-b", "4-c"}));
  auto [last, lerr] = conn.Query("SELECT v FROM t WHERE k = ?", {5});
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(testenv::FirstColumnTexts(last), (std::vector<std::string>{"5-a", "5-b", "5-c"}));
}

// ---------------------------------------------------------------- give-back

// A Conn's session is never handed out again as the caller left it (settings,
// temporary tables, a transaction opened by raw text). Where the driver can
// ask the server to reset it, that request is sent at once (selecting again a
// database the login could not) and the connection is reused; where it
// cannot, the connection is closed.
TEST(MssqlFakeServer, ConnSessionIsResetOrClosedWhenGivenBack) {
  struct Case {
    std::string database, resetRequest;
  };
  const Case cases[] = {
      {"db", "SELECT 1"},
      {"\xE4\xB8\xAD]x", "USE [\xE4\xB8\xAD]]x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    FakeTdsServer server(/*acceptLogin=*/true);
    auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", c.database));
    ASSERT_FALSE(err) << err.Message();
    db.SetMaxOpenConns(1);
    {
      auto [conn, cerr] = db.AcquireConn();
      ASSERT_FALSE(cerr) << cerr.Message();
      ASSERT_FALSE(conn.Exec("SET DATEFORMAT dmy; BEGIN TRANSACTION; CREATE TABLE #t (a INT)").err);
    }
    ASSERT_FALSE(db.Exec("SELECT 2").err);
    auto requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    const Request& last = requests.back();
    EXPECT_EQ(last.sql, "SELECT 2");
    EXPECT_FALSE(last.reset);
    const Request& before = requests[requests.size() - 2];
    if (last.connection == 1) {
      // Reused: only after the server was asked to reset the session.
      EXPECT_TRUE(before.reset) << "the Conn's session was handed out as it was";
      EXPECT_EQ(before.sql, c.resetRequest);
      EXPECT_EQ(server.Connections(), 1);
    } else {
      // Closed: the next call has a new connection, and no request asked
      // for a reset.
      EXPECT_EQ(last.connection, 2);
      EXPECT_EQ(server.Connections(), 2);
      EXPECT_FALSE(before.reset);
    }
    for (std::size_t i = 0; i + 2 < requests.size(); ++i)
      EXPECT_FALSE(requests[i].reset) << "request " << i << " reset the session in use";
    auto stats = db.Stats();
    EXPECT_EQ(stats.openConnections, 1);
    EXPECT_EQ(stats.inUse, 0);
  }
}

// What the driver can see of a session given back without a reset: a raw USE
// (the server reports the new database) or a failed reset closes the
// connection; plain statements leave it in use.
TEST(MssqlFakeServer, SessionInAnotherDatabaseIsNotReused) {
  FakeTdsServer server(/*acceptLogin=*/true, [](const Request& r) {
    if (r.sql == "USE other") return databaseChange("other", "db") + doneToken();
    if (r.reset)
      return errorToken(18056, "The client was unable to reuse a session") + doneToken(2);
    return std::string();
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);
  ASSERT_FALSE(db.Exec("UPDATE t SET a = 1").err);
  ASSERT_FALSE(db.Exec("UPDATE t SET a = 2").err);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 2u) << "the give-back costs a round trip";
  ASSERT_FALSE(db.Exec("USE other").err);
  ASSERT_FALSE(db.Exec("UPDATE t SET a = 3").err);
  EXPECT_EQ(server.Requests().back().connection, 2) << "a session in another database was reused";
  {
    auto [conn, cerr] = db.AcquireConn();
    ASSERT_FALSE(cerr) << cerr.Message();
  }
  ASSERT_FALSE(db.Exec("UPDATE t SET a = 4").err);
  EXPECT_EQ(server.Requests().back().connection, 3) << "a session whose reset failed was reused";
  EXPECT_EQ(db.Stats().openConnections, 1);
}

// ---------------------------------------------------------------- time limits

Timeouts shortLimits() {
  Timeouts t;
  t.connect = std::chrono::milliseconds(1000);
  t.io = std::chrono::milliseconds(1000);
  t.poolWait = std::chrono::milliseconds(1000);
  return t;
}

// The limits are well under the time the fake would hang; the bound on the
// wait only tells a limit that works from one that is ignored.
constexpr auto kHang = std::chrono::seconds(20);
constexpr auto kWithinLimit = std::chrono::seconds(6);

TEST(MssqlFakeServer, LoginThatNeverAnswersFailsWithinTheConnectLimit) {
  FakeTdsServer server(/*acceptLogin=*/false, {}, /*silent=*/true);
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  db.SetTimeouts(shortLimits());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(db.Ping());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinLimit);
  EXPECT_EQ(server.Connections(), 1);
  auto stats = db.Stats();
  EXPECT_EQ(stats.openConnections, 0);
  EXPECT_EQ(stats.inUse, 0);
}

// A server that stops answering in the middle of a result: the call fails
// within the I/O limit, its connection is closed rather than handed out with
// the rest of the answer still to come, and the next call works.
TEST(MssqlFakeServer, StalledResultFailsWithinTheIoLimit) {
  std::atomic<bool> release{false};
  FakeTdsServer server(/*acceptLogin=*/true, [&](const Request& r) {
    if (r.sql != "SELECT slow") return std::string();
    auto until = std::chrono::steady_clock::now() + kHang;
    while (!release && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nvarcharResult({"v"}, {{"late"}});
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  db.SetTimeouts(shortLimits());
  db.SetMaxOpenConns(1);
  enum class Call { Query, Exec, TxQuery };
  for (Call call : {Call::Query, Call::Exec, Call::TxQuery}) {
    SCOPED_TRACE(int(call));
    auto start = std::chrono::steady_clock::now();
    Error stalled;
    if (call == Call::TxQuery) {
      // Inside a transaction: the caller's rollback must not hang either.
      auto [tx, terr] = db.Begin();
      ASSERT_FALSE(terr) << terr.Message();
      start = std::chrono::steady_clock::now();
      stalled = tx.Query("SELECT slow").err;
      (void)tx.Rollback();  // the stalled query's error is the one checked
    } else {
      stalled = call == Call::Query ? db.Query("SELECT slow").err : db.Exec("SELECT slow").err;
    }
    EXPECT_TRUE(stalled) << "a stalled statement reported success";
    EXPECT_EQ(stalled.Category(), ErrorCategory::Timeout) << stalled.Message();
    // Sent, and no answer: the server may still carry it out.
    EXPECT_TRUE(stalled.OutcomeUnknown()) << stalled.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithinLimit);
    auto stats = db.Stats();
    EXPECT_EQ(stats.inUse, 0);
    EXPECT_EQ(stats.openConnections, 0) << "the stalled connection was kept";
    ASSERT_FALSE(db.Exec("UPDATE t SET a = 1").err);
    EXPECT_EQ(server.Requests().back().connection, server.Connections());
  }
  release = true;
}

// A statement still running at the I/O limit is cancelled then, to the
// millisecond (the driver's own query timeout counts whole seconds): the
// server gets an attention and stops it, the call fails with a Timeout, and
// the connection, idle again, serves the next call.
TEST(MssqlFakeServer, AStatementPastTheLimitIsCancelledOnTheServer) {
  FakeTdsServer server(/*acceptLogin=*/true, [](const Request& r) {
    return r.sql == "SELECT forever" ? FakeTdsServer::kUntilCancelled : std::string();
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  constexpr auto kLimit = std::chrono::milliseconds(1300);
  db.SetTimeouts({.connect = std::chrono::seconds(2), .io = kLimit, .poolWait = kLimit});
  db.SetMaxOpenConns(1);
  for (bool query : {false, true}) {
    SCOPED_TRACE(query ? "Query" : "Exec");
    auto start = std::chrono::steady_clock::now();
    Error cancelled = query ? db.Query("SELECT forever").err : db.Exec("SELECT forever").err;
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cancelled) << "a statement that never ends reported success";
    EXPECT_EQ(cancelled.Category(), ErrorCategory::Timeout) << cancelled.Message();
    EXPECT_GE(took, kLimit - std::chrono::milliseconds(50)) << cancelled.Message();
    EXPECT_LT(took, kLimit + std::chrono::milliseconds(600)) << cancelled.Message();
    ASSERT_FALSE(db.Exec("UPDATE t SET a = 1").err);
  }
  EXPECT_EQ(server.Attentions(), 2);
  EXPECT_EQ(server.Connections(), 1) << "a cleanly cancelled connection was closed";
}

// The statement time limit on SQL Server is the driver's query timeout, in
// whole seconds below the I/O limit's: a statement still running then is
// cancelled by the driver (an attention to the server), and the call fails
// with a Timeout that names the limit. Set after the connection has run
// statements, it reaches the statement handles the connection keeps; the
// connection is closed afterwards, since the driver does not say whether
// the server confirmed the cancel.
TEST(MssqlFakeServer, StatementTimeLimitIsTheDriversQueryTimeout) {
  std::atomic<bool> hang{false};
  FakeTdsServer server(/*acceptLogin=*/true, [&](const Request&) {
    return hang ? FakeTdsServer::kUntilCancelled : std::string();
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  db.SetTimeouts({.connect = std::chrono::seconds(2),
                  .io = std::chrono::seconds(30),
                  .poolWait = std::chrono::seconds(5)});
  db.SetMaxOpenConns(1);
  // A statement handle kept from before the limit, and one made after it.
  ASSERT_FALSE(db.Exec("UPDATE t SET a = ?", {1}).err);
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  db.SetStatementTimeout(kLimit);
  hang = true;
  for (const char* sql : {"UPDATE t SET a = ?", "SELECT a FROM t WHERE a = ?"}) {
    SCOPED_TRACE(sql);
    const auto start = std::chrono::steady_clock::now();
    Error cut = db.Exec(sql, {1}).err;
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(cut) << "a statement that never ends reported success";
    EXPECT_EQ(cut.Category(), ErrorCategory::Timeout) << cut.Message();
    EXPECT_NE(cut.Message().find("statement time limit of 1000 ms"), std::string::npos)
        << cut.Message();
    EXPECT_GE(took, kLimit - std::chrono::milliseconds(50)) << cut.Message();
    EXPECT_LT(took, kLimit + std::chrono::milliseconds(1500)) << cut.Message();
  }
  EXPECT_EQ(server.Attentions(), 2);
}

// The server's error reaches the caller with its native number and the
// category the driver maps it to.
TEST(MssqlFakeServer, ServerErrorsKeepTheirNumberAndGetTheirCategory) {
  struct Case {
    std::uint32_t number;
    const char* message;
    ErrorCategory category;
  };
  const Case cases[] = {
      {2627, "Violation of PRIMARY KEY constraint 'PK_t'", ErrorCategory::DuplicateKey},
      {547, "The INSERT statement conflicted with the FOREIGN KEY constraint",
       ErrorCategory::ForeignKey},
      {208, "Invalid object name 'nope'.", ErrorCategory::UndefinedTable},
      {207, "Invalid column name 'nope'.", ErrorCategory::UndefinedColumn},
      {102, "Incorrect syntax near 'SELEC'.", ErrorCategory::Syntax},
      {229, "The SELECT permission was denied on the object 't'", ErrorCategory::Permission},
      {1205, "Transaction was deadlocked and has been chosen as the deadlock victim",
       ErrorCategory::SerializationFailure},
      {8134, "Divide by zero error encountered.", ErrorCategory::Other},
      {3906, "Failed to update database \"db\" because the database is read-only.",
       ErrorCategory::ReadOnly},
  };
  FakeTdsServer server(/*acceptLogin=*/true, [&](const Request& r) {
    for (const Case& c : cases) {
      if (r.sql == "fail " + std::to_string(c.number))
        return errorToken(c.number, c.message) + doneToken(2);
    }
    return std::string();
  });
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Error got = db.Exec("fail " + std::to_string(c.number)).err;
    ASSERT_TRUE(got) << "a server error reported success";
    EXPECT_EQ(got.Number(), c.number) << got.Message();
    EXPECT_EQ(got.SqlState().size(), 5u) << got.Message();
    EXPECT_EQ(ErrorCategoryName(got.Category()), ErrorCategoryName(c.category)) << got.Message();
    EXPECT_FALSE(got.OutcomeUnknown()) << "the server answered: " << got.Message();
  }
}

// ---------------------------------------------------------------- arguments

// How the driver declares text and binary arguments to the server, at the
// edges where the declared type changes: up to 4000 UTF-16 code units (8000
// bytes) a sized NVARCHAR (VARBINARY), beyond that NVARCHAR(MAX)
// (VARBINARY(MAX)), which '=', LEN and the string functions take like any
// other string, never the old NTEXT/IMAGE; and the value arrives whole.
TEST(MssqlFakeServer, LongArgumentsAreDeclaredAsMaxTypesAndArriveWhole) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    Value arg;
    std::string declared;
    bool chunked;  // sent as a PLP stream, as (MAX) types are
  };
  const Case cases[] = {
      {std::string(), "@P1 NVARCHAR(1)", false},
      {std::string("abc"), "@P1 NVARCHAR(3)", false},
      {std::string(4000, 'x'), "@P1 NVARCHAR(4000)", false},
      {repeat("\xC3\xA9", 4000), "@P1 NVARCHAR(4000)", false},
      {repeat(emoji, 2000), "@P1 NVARCHAR(4000)", false},
      {std::string(4001, 'x'), "@P1 NVARCHAR(MAX)", true},
      {"x" + repeat(emoji, 2000), "@P1 NVARCHAR(MAX)", true},
      {repeat("a\xE4\xB8\xAD", 50000), "@P1 NVARCHAR(MAX)", true},
      {Bytes{std::string(8000, '\x01')}, "@P1 VARBINARY(8000)", false},
      {Bytes{std::string(8001, '\x02')}, "@P1 VARBINARY(MAX)", true},
      {Bytes{std::string(70000, '\0')}, "@P1 VARBINARY(MAX)", true},
  };
  FakeTdsServer server(/*acceptLogin=*/true);
  auto [db, err] = DB::Open("mssql", urlFor(server, "sa", "p", "db"));
  ASSERT_FALSE(err) << err.Message();
  for (const auto& c : cases) {
    const std::string sent =
        c.arg.Type() == ValueType::Text ? c.arg.Text() : c.arg.ByteString().data;
    SCOPED_TRACE(c.declared + ", " + std::to_string(sent.size()) + " bytes");
    ASSERT_FALSE(db.Exec("UPDATE t SET a = ?", {c.arg}).err);
    auto call = server.Requests().back().rpc();
    ASSERT_TRUE(call.ok) << "the fake could not read the request";
    EXPECT_EQ(call.declarations(), c.declared);
    const RpcParam& p = call.params.back();
    EXPECT_EQ(p.plp, c.chunked);
    EXPECT_FALSE(p.null);
    EXPECT_EQ(p.value.size(), sent.size());
    EXPECT_TRUE(p.value == sent) << "the value was cut or changed";
  }
}

}  // namespace
}  // namespace zelk::sql
