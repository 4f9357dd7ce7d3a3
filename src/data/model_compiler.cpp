#include "data/model_compiler.h"

#include "compiler/text.h"
#include "compiler/unresolved_names.h"

namespace zelk::detail {

ModelCompiler::ModelCompiler(std::shared_ptr<ICompiler> modelOnly, const Compiler* dictionary,
                             LoadCatalogue loadCatalogue)
    : modelOnly_(std::move(modelOnly)),
      dictionary_(dictionary),
      loadCatalogue_(std::move(loadCatalogue)) {}

Result<std::string> ModelCompiler::Parse(std::string_view sql) const {
  if (ICompiler* complete = whole_.load(std::memory_order_acquire)) return complete->Parse(sql);
  if (!dictionary_) return parseUntilReload(sql);
  const std::uint64_t hash = StatementCache::Hash(sql);
  std::string text;
  if (compiled_.Load(0, sql, hash, text)) return {std::move(text), Error()};

  // Compiled without the model-only compiler's caches: a text that named
  // something the model lacks must not be found there again.
  const std::uint64_t unresolvedBefore = dialect::unresolvedNames;
  auto [compiled, err] = dictionary_->parse(sql);
  if (dialect::unresolvedNames == unresolvedBefore) {
    if (err) return {std::string(), err};
    tidyCompiledInPlace(compiled, dictionary_->Quote, dictionary_->Traits.BackslashEscapes);
    compiled_.Store(0, sql, hash, compiled);
    return {std::move(compiled), Error()};
  }
  if (ICompiler* complete = whole(nullptr)) return complete->Parse(sql);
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
  const std::uint64_t unresolvedBefore = dialect::unresolvedNames;
  auto compiled = modelOnly_->Parse(sql);
  if (dialect::unresolvedNames == unresolvedBefore) return compiled;
  if (ICompiler* complete = whole(nullptr)) return complete->Parse(sql);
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
  auto loaded = loadCatalogue_(through);
  if (!loaded) return nullptr;
  wholeOwner_ = std::move(loaded);
  whole_.store(wholeOwner_.get(), std::memory_order_release);
  return wholeOwner_.get();
}

}  // namespace zelk::detail
