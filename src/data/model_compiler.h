// The compiler of a tenant database whose stored fingerprint shows that it
// holds the registered model: it starts from the tables and columns the
// migration made, which it knows without asking the server, and loads the
// database's whole catalogue only when a statement names something else
// (a table made by hand, a column an older model added).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/compiler.h"
#include "zelk/compiler_cache.h"
#include "zelk/concurrent_map.h"
#include "zelk/reflect.h"

namespace zelk::detail {

class ModelCompiler final : public ICompiler {
 public:
  // The compiler with the whole catalogue, loaded through `through` (a pool
  // on the tenant database), or through a pool of its own when that is
  // null; null when the load failed (it is tried again at the next
  // statement that needs it).
  using LoadCatalogue = std::function<std::shared_ptr<ICompiler>(sql::DB* through)>;

  // `modelOnly` knows the model's (table, column) rows; `dictionary` is its
  // compiler proper. With no `dictionary`, `modelOnly` is a compiler that
  // read the catalogue before (a table may have been made since): its own
  // Parse serves until a statement names something it lacks.
  // `readAgain` reads the catalogue anew, into a compiler of its own: the
  // whole catalogue is read again when a statement names a table it lacks
  // and this process has made tables in the database since the last read
  // (`tablesMade`, see ServerState::TablesMadeIn).
  // `compiled` keeps the model-only compiles that named nothing else; it may
  // be shared by every compiler of the same `modelOnly` (their answers are
  // its dictionary's alone). Null: a cache of this compiler's own.
  ModelCompiler(std::shared_ptr<ICompiler> modelOnly, const Compiler* dictionary,
                LoadCatalogue loadCatalogue, LoadCatalogue readAgain,
                std::shared_ptr<const std::atomic<std::uint64_t>> tablesMade,
                std::shared_ptr<StatementCache> compiled = nullptr);

  // The statement as the whole catalogue would compile it: from the model's
  // names when it names nothing else, otherwise by the compiler with the
  // whole catalogue (loaded now, once).
  Result<std::string> Parse(std::string_view sql) const override;
  Result<std::string> parseInsertSQL(const parseInsertInfo& p) const override;
  Result<std::string> parseEntitySQL(std::string_view sql) const override;
  // Loads the whole catalogue through `db` (a pool on the tenant database),
  // unless it is loaded already.
  Error LoadDbDictionary(std::string_view dbName, sql::DB& db) override;

  // Whether `compiler` is the one this compiler starts from.
  bool StartsFrom(const ICompiler* compiler) const { return modelOnly_.get() == compiler; }

  // Whether the whole catalogue has been loaded.
  bool Complete() const { return whole_.load(std::memory_order_acquire) != nullptr; }

  // What the insert path built for each record type through this compiler
  // (its insert plans, see dbentities.cpp): kept as long as the compiler and
  // freed with it, so that they follow the tenant's handles.
  ConcurrentMap<TypeInfo, std::shared_ptr<const void>>& EntityPlans() const { return entityPlans_; }

 private:
  ICompiler* whole(sql::DB* through) const;
  ICompiler* wholeReadAgain() const;
  Result<std::string> parseUntilReload(std::string_view sql) const;
  Result<std::string> parseWhole(ICompiler* complete, std::string_view sql) const;
  bool tablesMadeSinceRead() const {
    return tablesMade_->load(std::memory_order_acquire) != readAt_.load(std::memory_order_relaxed);
  }

  std::shared_ptr<ICompiler> modelOnly_;
  const Compiler* dictionary_;
  LoadCatalogue loadCatalogue_;
  LoadCatalogue readAgain_;
  std::shared_ptr<const std::atomic<std::uint64_t>> tablesMade_;
  // The count of tablesMade_ when the whole catalogue was last read.
  mutable std::atomic<std::uint64_t> readAt_{0};
  mutable std::mutex loading_;
  // The compiler with the whole catalogue, once loaded: owned by
  // wholeOwner_ (set once, under loading_, and kept for this compiler's
  // life) and published through whole_, which readers load without a lock.
  // A plain atomic pointer rather than an atomic shared_ptr: the standard
  // library's lock inside the latter costs every statement, and its reads
  // do not order with a later store as the thread checker requires.
  mutable std::shared_ptr<ICompiler> wholeOwner_;
  mutable std::atomic<ICompiler*> whole_{nullptr};
  // Compilers of earlier reads, which other threads may still be using;
  // there are at most as many as tables this process made in the database.
  mutable std::vector<std::shared_ptr<ICompiler>> formerWholes_;
  // The model-only compiles that named nothing else, by the caller's text.
  std::shared_ptr<StatementCache> compiled_;
  mutable ConcurrentMap<TypeInfo, std::shared_ptr<const void>> entityPlans_;
};

}  // namespace zelk::detail
