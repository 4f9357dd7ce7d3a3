// The export file of one tenant: a text header (the model's portable
// fingerprint, then each table with its row count, digest and columns),
// the rows in the encoding of row_codec.h, table after table in the
// header's order, and a closing "end" line. docs/fleets.md describes it.
//
// The writer streams the rows into "<path>.part", fills the counts and
// digests in at the end (their fields have a fixed width), syncs and then
// renames the file into place: a file at `path` is always whole. The
// reader checks the header against the model before any row is read, and
// each table's count and digest as its last row is read.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "data/transfer_model.h"
#include "zelk/transfer.h"

namespace zelk::detail {

class ExportFileWriter {
 public:
  ExportFileWriter() = default;
  ~ExportFileWriter();
  ExportFileWriter(const ExportFileWriter&) = delete;
  ExportFileWriter& operator=(const ExportFileWriter&) = delete;

  // Creates "<path>.part" (readable by its owner only) with the header of
  // `model`, counts and digests left blank.
  Error Open(const std::string& path, const TransferModel& model);
  Error Row(std::string_view row);
  // The count and digest of table `index`, once its rows are written.
  void EndTable(std::size_t index, const TableDigest& digest);
  // Writes the end, fills the header in, syncs and renames the file.
  Error Commit();

 private:
  Error fail(const std::string& what);

  std::string path_, partPath_;
  std::FILE* file_ = nullptr;
  std::vector<long> tableFieldOffsets_;  // where each table's "rows" field starts
  std::vector<TableDigest> digests_;
};

class ExportFileReader {
 public:
  ExportFileReader() = default;
  ~ExportFileReader();
  ExportFileReader(const ExportFileReader&) = delete;
  ExportFileReader& operator=(const ExportFileReader&) = delete;

  // Opens `path` and reads its header; refuses a file of another model or
  // whose tables or columns are not exactly the model's.
  Error Open(const std::string& path, const TransferModel& model);
  // The counts and digests the header gives, one per table of the model.
  const std::vector<TableDigest>& Tables() const { return tables_; }
  // The next row of table `table` (its rows come in order): its bytes.
  Error Row(const TransferTable& table, std::string& row);
  // After the last table: checks that the file ends where it should.
  Error Finish();

 private:
  bool fill(std::size_t n);
  bool take(std::size_t n, std::string& out);
  Error readLine(std::string& line);

  std::FILE* file_ = nullptr;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::vector<TableDigest> tables_;
};

}  // namespace zelk::detail
