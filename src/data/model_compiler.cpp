#include "data/model_compiler.h"

#include "compiler/text.h"

namespace zelk::detail {

ModelCompiler::ModelCompiler(std::shared_ptr<ICompiler> modelOnly, const Compiler* dictionary,
                             LoadCatalogue loadCatalogue, LoadCatalogue readAgain,
                             std::shared_ptr<const std::atomic<std::uint64_t>> tablesMade,
                             std::shared_ptr<StatementCache> compiled)
    : modelOnly_(std::move(modelOnly)),
      dictionary_(dictionary),
      loadCatalogue_(std::move(loadCatalogue)),
      readAgain_(std::move(readAgain)),
      tablesMade_(std::move(tablesMade)),
      compiled_(compiled || !dictionary
                    ? std::move(compiled)
                    : std::make_shared<StatementCache>(Compiler::kMaxCompiledStatements)) {}

Result<std::string> ModelCompiler::Parse(std::string_view sql) const {
  if (ICompiler* complete = whole_.load(std::memory_order_acquire))
    return parseWhole(complete, sql);
  if (!dictionary_) return parseUntilReload(sql);
  const std::uint64_t hash = StatementCache::Hash(sql);
  std::string text;
  if (compiled_->Load(0, sql, hash, text)) return {std::move(text), Error()};

  // Compiled without the model-only compiler's caches: a text that named
  // something the model lacks must not be found there again.
  auto [outcome, metUnknownName] = dictionary_->compileUncached(sql);
  auto& [compiled, err] = outcome;
  if (!metUnknownName) {
    if (err) return {std::string(), err};
    tidyCompiledInPlace(compiled, dictionary_->Quote, dictionary_->Traits.BackslashEscapes);
    compiled_->Store(0, sql, hash, compiled);
    return {std::move(compiled), Error()};
  }
  if (ICompiler* complete = whole(nullptr)) return parseWhole(complete, sql);
  // The catalogue could not be read: names the model lacks print as
  // written, as with any compiler whose catalogue load failed.
  if (err) return {std::string(), err};
  tidyCompiledInPlace(compiled, dictionary_->Quote, dictionary_->Traits.BackslashEscapes);
  return {std::move(compiled), Error()};
}

// A compiler that read the catalogue before answers (from its caches too:
// what it compiled then it compiles alike now) until a statement names a
// name it lacks; that one is compiled again with the catalogue read anew.
Result<std::string> ModelCompiler::parseUntilReload(std::string_view sql) const {
  auto [compiled, metUnknownName] = modelOnly_->compile(sql);
  if (!metUnknownName) return compiled;
  if (ICompiler* complete = whole(nullptr)) return parseWhole(complete, sql);
  return compiled;
}

// The whole catalogue's compile, unless it refuses a table that a table
// made since the catalogue was read may be: then the catalogue is read again
// first. Only the process's own migrations count, so a tenant's statements
// naming tables that do not exist never make it read the catalogue again.
Result<std::string> ModelCompiler::parseWhole(ICompiler* complete, std::string_view sql) const {
  auto compiled = complete->Parse(sql);
  if (!compiled.err || compiled.err.Category() != ErrorCategory::UndefinedTable ||
      !tablesMadeSinceRead()) {
    return compiled;
  }
  if (ICompiler* again = wholeReadAgain()) return again->Parse(sql);
  return compiled;
}

Result<std::string> ModelCompiler::parseInsertSQL(const parseInsertInfo& p) const {
  // The insert's table and columns are the record type's, as the model
  // names them; the dialect adds only quoting and the key's read-back.
  if (ICompiler* complete = whole_.load(std::memory_order_acquire))
    return complete->parseInsertSQL(p);
  return modelOnly_->parseInsertSQL(p);
}

Result<std::string> ModelCompiler::parseEntitySQL(std::string_view sql) const {
  // The record type's table is the model's, or one migration made for it:
  // nothing to load for it.
  if (ICompiler* complete = whole_.load(std::memory_order_acquire))
    return complete->parseEntitySQL(sql);
  return modelOnly_->parseEntitySQL(sql);
}

Error ModelCompiler::LoadDbDictionary(std::string_view, sql::DB& db) {
  if (whole(&db)) return Error();
  return Error("the catalogue of the tenant database could not be read");
}

ICompiler* ModelCompiler::whole(sql::DB* through) const {
  // One load at a time; the others wait for it and take its compiler.
  std::lock_guard lock(loading_);
  if (wholeOwner_) return wholeOwner_.get();
  // Counted before the read: a table made while it runs is read next time.
  const std::uint64_t tablesMade = tablesMade_->load(std::memory_order_acquire);
  auto loaded = loadCatalogue_(through);
  if (!loaded) return nullptr;
  wholeOwner_ = std::move(loaded);
  readAt_.store(tablesMade, std::memory_order_relaxed);
  whole_.store(wholeOwner_.get(), std::memory_order_release);
  return wholeOwner_.get();
}

// The whole catalogue read again; the compiler of the earlier read when
// another thread read it meanwhile, or null when the read failed.
ICompiler* ModelCompiler::wholeReadAgain() const {
  std::lock_guard lock(loading_);
  if (!tablesMadeSinceRead()) return wholeOwner_.get();
  const std::uint64_t tablesMade = tablesMade_->load(std::memory_order_acquire);
  auto loaded = readAgain_(nullptr);
  if (!loaded) return nullptr;
  formerWholes_.push_back(std::move(wholeOwner_));
  wholeOwner_ = std::move(loaded);
  readAt_.store(tablesMade, std::memory_order_relaxed);
  whole_.store(wholeOwner_.get(), std::memory_order_release);
  return wholeOwner_.get();
}

}  // namespace zelk::detail
