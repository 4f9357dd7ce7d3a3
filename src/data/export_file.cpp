#include "data/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data/row_codec.h"

namespace zelk::detail {

namespace {

constexpr const char* kMagic = "zelk-tenant-export 1";
constexpr const char* kBlankCount = "00000000000000000000";  // 20 digits
constexpr std::size_t kDigestWidth = 64;
// No header line of a model that can be registered comes near this.
constexpr std::size_t kMaxLine = 4096;
// A text or decimal longer than this is taken for damage, not data.
constexpr std::uint32_t kMaxValueBytes = 1u << 30;
constexpr std::size_t kReadAhead = 1 << 20;

std::string systemError(const std::string& what, const std::string& path) {
  return "export file \"" + path + "\": " + what + ": " + std::strerror(errno);
}

std::string countField(std::size_t n) {
  std::string digits = std::to_string(n);
  return std::string(20 - digits.size(), '0') + digits;
}

bool isHex64(std::string_view s) {
  return s.size() == kDigestWidth && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The words of a header line, split at single blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

Error damaged(const std::string& what) {
  return Error("import: the file is damaged or not an export file: " + what);
}

}  // namespace

ExportFileWriter::~ExportFileWriter() {
  if (file_) {
    std::fclose(file_);
    std::remove(partPath_.c_str());
  }
}

Error ExportFileWriter::fail(const std::string& what) {
  Error err(systemError(what, partPath_));
  std::fclose(file_);
  file_ = nullptr;
  std::remove(partPath_.c_str());
  return err;
}

Error ExportFileWriter::Open(const std::string& path, const TransferModel& model) {
  path_ = path;
  partPath_ = path + ".part";
  // The file holds a tenant's data: its owner alone reads it.
  int fd = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(systemError("cannot create", partPath_));
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    return Error(systemError("cannot open", partPath_));
  }
  std::setvbuf(file_, nullptr, _IOFBF, kReadAhead);
  std::string header = std::string(kMagic) + "\nfingerprint " + model.fingerprint + "\ntables " +
                       std::to_string(model.tables.size()) + "\n";
  for (const auto& table : model.tables) {
    header += "table " + table.name + " rows ";
    tableFieldOffsets_.push_back(long(header.size()));
    header += std::string(kBlankCount) + " digest " + std::string(kDigestWidth, '0') + " columns " +
              std::to_string(table.columns.size()) + "\n";
    for (const auto& c : table.columns) {
      header += "column " + c.name + " " + std::string(KindName(c.kind)) + "\n";
    }
  }
  header += "rows\n";
  digests_.assign(model.tables.size(), {});
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
    return fail("cannot write");
  return Error();
}

Error ExportFileWriter::Row(std::string_view row) {
  if (std::fwrite(row.data(), 1, row.size(), file_) != row.size()) return fail("cannot write");
  return Error();
}

void ExportFileWriter::EndTable(std::size_t index, const TableDigest& digest) {
  digests_[index] = digest;
}

Error ExportFileWriter::Commit() {
  if (std::fputs("end\n", file_) < 0) return fail("cannot write");
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    std::string fields = countField(digests_[i].Rows) + " digest " + digests_[i].Digest;
    if (std::fseek(file_, tableFieldOffsets_[i], SEEK_SET) != 0 ||
        std::fwrite(fields.data(), 1, fields.size(), file_) != fields.size()) {
      return fail("cannot write");
    }
  }
  if (std::fflush(file_) != 0 || ::fsync(fileno(file_)) != 0) return fail("cannot sync");
  if (std::fclose(file_) != 0) {
    file_ = nullptr;
    std::remove(partPath_.c_str());
    return Error(systemError("cannot close", partPath_));
  }
  file_ = nullptr;
  if (std::rename(partPath_.c_str(), path_.c_str()) != 0) {
    Error err(systemError("cannot rename to \"" + path_ + "\"", partPath_));
    std::remove(partPath_.c_str());
    return err;
  }
  return Error();
}

ExportFileReader::~ExportFileReader() {
  if (file_) std::fclose(file_);
}

bool ExportFileReader::fill(std::size_t n) {
  if (buffer_.size() - pos_ >= n) return true;
  buffer_.erase(0, pos_);
  pos_ = 0;
  while (buffer_.size() < n) {
    std::size_t want = std::max(kReadAhead, n - buffer_.size());
    std::size_t had = buffer_.size();
    buffer_.resize(had + want);
    std::size_t got = std::fread(buffer_.data() + had, 1, want, file_);
    buffer_.resize(had + got);
    if (got == 0) return false;
  }
  return true;
}

bool ExportFileReader::take(std::size_t n, std::string& out) {
  if (!fill(n)) return false;
  out.append(buffer_, pos_, n);
  pos_ += n;
  return true;
}

Error ExportFileReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (!fill(1)) return damaged("the header ends early");
    char c = buffer_[pos_++];
    if (c == '\n') return Error();
    line += c;
    if (line.size() > kMaxLine) return damaged("a header line is too long");
  }
}

Error ExportFileReader::Open(const std::string& path, const TransferModel& model) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return Error(systemError("cannot open", path));
  std::string line;
  if (Error err = readLine(line)) return err;
  if (line != kMagic) return damaged("it does not begin with \"" + std::string(kMagic) + "\"");
  if (Error err = readLine(line)) return err;
  auto w = words(line);
  if (w.size() != 2 || w[0] != "fingerprint" || !isHex64(w[1]))
    return damaged("no fingerprint line");
  if (w[1] != model.fingerprint) {
    return Error("import: the file was exported from another model (its fingerprint is " +
                 std::string(w[1]) + ", the registered model's is " + model.fingerprint + ")");
  }
  if (Error err = readLine(line)) return err;
  if (line != "tables " + std::to_string(model.tables.size()))
    return damaged("its table count is not the model's");
  for (const auto& table : model.tables) {
    if (Error err = readLine(line)) return err;
    w = words(line);
    if (w.size() != 8 || w[0] != "table" || w[2] != "rows" || w[4] != "digest" ||
        w[6] != "columns") {
      return damaged("a malformed table line");
    }
    if (w[1] != table.name) {
      return damaged("its table \"" + std::string(w[1]) + "\" is where the model has \"" +
                     table.name + "\"");
    }
    std::size_t rows = 0;
    if (w[3].size() != 20 || w[3].find_first_not_of("0123456789") != std::string::npos ||
        !isHex64(w[5]) || w[7] != std::to_string(table.columns.size())) {
      return damaged("table \"" + table.name + "\": malformed counts");
    }
    rows = std::stoull(std::string(w[3]));
    tables_.push_back({table.name, rows, std::string(w[5])});
    for (const auto& c : table.columns) {
      if (Error err = readLine(line)) return err;
      if (line != "column " + c.name + " " + std::string(KindName(c.kind))) {
        return damaged("table \"" + table.name + "\": its columns are not the model's");
      }
    }
  }
  if (Error err = readLine(line)) return err;
  if (line != "rows") return damaged("no \"rows\" line after the header");
  return Error();
}

Error ExportFileReader::Row(const TransferTable& table, std::string& row) {
  row.clear();
  auto ended = [&] { return damaged("table \"" + table.name + "\": the rows end early"); };
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (!take(1, row)) return ended();
    switch (ValueTag(static_cast<unsigned char>(row.back()))) {
      case ValueTag::Null:
        break;
      case ValueTag::Int:
      case ValueTag::Uint:
      case ValueTag::Float:
      case ValueTag::Time:
        if (!take(8, row)) return ended();
        break;
      case ValueTag::Bool:
        if (!take(1, row)) return ended();
        break;
      case ValueTag::Uuid:
        if (!take(16, row)) return ended();
        break;
      case ValueTag::Text:
      case ValueTag::Decimal: {
        if (!take(4, row)) return ended();
        std::uint32_t n = readU32(row.data() + row.size() - 4);
        if (n > kMaxValueBytes) return damaged("table \"" + table.name + "\": a value too long");
        if (!take(n, row)) return ended();
        break;
      }
      default:
        return damaged("table \"" + table.name + "\": an unknown value tag");
    }
  }
  return Error();
}

Error ExportFileReader::Finish() {
  std::string rest;
  if (!take(4, rest) || rest != "end\n") return damaged("no \"end\" line after the rows");
  if (fill(1)) return damaged("bytes after the \"end\" line");
  return Error();
}

}  // namespace zelk::detail
