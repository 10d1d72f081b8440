// Undo records and roll-back of the last blocks (see db.h).
//
// Layout of the value under "u:" + height (integers big-endian):
//   len (4) + the caller's undo record
//   flag (1): 1 when the block's index writes are described, else 0
//   then per distinct index key the block wrote or deleted:
//     key len (4) + key + present (1) [+ value len (4) + value]
//   the value that key held before the block (present 0: it had none).
#include "storage/db.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <set>

namespace vlt::storage {
namespace {

std::string Uint64Key(std::string_view prefix, uint64_t v) {
  std::string out(prefix);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string UndoKey(uint64_t height) { return Uint64Key("u:", height); }
std::string BlockKey(uint64_t height) { return Uint64Key("b:", height); }
constexpr std::string_view kBestBlockKey = "m:bestblock";

void PutU32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A cursor over an undo value; every read checks the bounds.
struct Cursor {
  std::string_view rest;
  bool U32(uint32_t* v) {
    if (rest.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<unsigned char>(rest[static_cast<size_t>(i)]);
    rest.remove_prefix(4);
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (rest.size() < n) return false;
    *out = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
  bool Sized(std::string_view* out) {
    uint32_t n = 0;
    return U32(&n) && Bytes(n, out);
  }
};

struct ParsedUndo {
  std::string_view chainUndo;
  bool indexed = false;
  // Key, and the value before the block (nullopt: absent).
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> priors;
};

Result<ParsedUndo> ParseUndo(std::string_view value) {
  ParsedUndo p;
  Cursor c{value};
  std::string_view flag;
  if (!c.Sized(&p.chainUndo) || !c.Bytes(1, &flag)) return Error("malformed undo record");
  p.indexed = flag[0] == 1;
  while (!c.rest.empty()) {
    std::string_view key, present, v;
    if (!c.Sized(&key) || !c.Bytes(1, &present)) return Error("malformed undo record");
    if (present[0] == 0) {
      p.priors.emplace_back(key, std::nullopt);
    } else {
      if (!c.Sized(&v)) return Error("malformed undo record");
      p.priors.emplace_back(key, v);
    }
  }
  return p;
}

rocksdb::Slice Slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
Error FromRocks(const rocksdb::Status& s) { return Error(s.ToString()); }

}  // namespace

Result<std::string> Database::undoRecordLocked(std::string_view undo,
                                               const index::Writes* writes) const {
  std::string out;
  PutU32(out, static_cast<uint32_t>(undo.size()));
  out += undo;
  out.push_back(writes != nullptr ? 1 : 0);
  if (writes == nullptr) return out;
  std::set<std::string_view> keys;
  for (const auto& k : writes->deletes) keys.insert(k);
  for (const auto& [k, v] : writes->puts) keys.insert(k);
  keys.erase(index::kMetaKey);  // moved explicitly by a roll-back
  for (std::string_view key : keys) {
    auto prior = lookup(key);
    if (!prior) return prior.error();
    PutU32(out, static_cast<uint32_t>(key.size()));
    out += key;
    if (!*prior) {
      out.push_back(0);
    } else {
      out.push_back(1);
      PutU32(out, static_cast<uint32_t>((*prior)->size()));
      out += **prior;
    }
  }
  return out;
}

Result<std::string> Database::GetUndo(uint64_t height) {
  Result<std::string> value = getValue(UndoKey(height));
  if (!value) return value.error();
  auto parsed = ParseUndo(*value);
  if (!parsed) return parsed.error();
  return std::string(parsed->chainUndo);
}

Status Database::RollbackTo(uint64_t height) {
  if (closing_.load()) return Error("database is closed");
  ReaderLock lk(mu_);
  if (!db_) return Error("database is closed");
  MutexLock ix(indexMu_);

  auto pointer = lookup(kBestBlockKey);
  if (!pointer) return pointer.error();
  if (!*pointer || (*pointer)->size() < 8) return ErrNotFound();
  uint64_t tip = 0;
  for (size_t i = 0; i < 8; ++i) tip = (tip << 8) | static_cast<unsigned char>((**pointer)[i]);
  if (height >= tip) return Ok();

  // The index rolls back with the blocks only when it covers the tip and
  // every removed block described its index writes.
  bool indexed = indexNext_ && *indexNext_ == tip + 1;
  rocksdb::WriteBatch batch;
  std::vector<std::string> values;  // keeps the parsed views alive until the write
  values.reserve(static_cast<size_t>(tip - height));
  for (uint64_t h = tip; h > height; --h) {
    auto value = lookup(UndoKey(h));
    if (!value) return value.error();
    if (!*value) return Errorf("no undo data for block {}", h);
    values.push_back(std::move(**value));
    auto parsed = ParseUndo(values.back());
    if (!parsed) return Wrap(fmt::format("undo data of block {}", h), parsed.error());
    if (!parsed->indexed) indexed = false;
    // Newest block first: the oldest block's prior values are written last
    // and so are the ones that stay.
    for (const auto& [key, prior] : parsed->priors) {
      rocksdb::Status s = prior ? batch.Put(Slice(key), Slice(*prior)) : batch.Delete(Slice(key));
      if (!s.ok()) return FromRocks(s);
    }
    if (auto s = batch.Delete(BlockKey(h)); !s.ok()) return FromRocks(s);
    if (auto s = batch.Delete(UndoKey(h)); !s.ok()) return FromRocks(s);
  }
  if (auto s = batch.Put(Slice(kBestBlockKey), Slice(Uint64Key("", height))); !s.ok()) {
    return FromRocks(s);
  }
  if (indexed) {
    std::string meta = Uint64Key("", height);
    meta.push_back(static_cast<char>(index::kLayoutVersion));
    if (auto s = batch.Put(Slice(index::kMetaKey), meta); !s.ok()) return FromRocks(s);
  } else if (auto s = batch.Delete(Slice(index::kMetaKey)); !s.ok()) {
    return FromRocks(s);
  }
  rocksdb::WriteOptions wo;
  wo.sync = syncWrites_;
  const rocksdb::Status written = db_->Write(wo, &batch);
  ++indexEpoch_;
  if (!written.ok()) return FromRocks(written);
  if (indexed) {
    indexNext_ = height + 1;
  } else {
    indexNext_.reset();
  }
  logInfo("Blocks rolled back", {{"from", tip}, {"to", height}});
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string>>> Database::IndexEntriesForTest() {
  ReaderLock lk(mu_);
  if (!db_) return Error("database is closed");
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (std::string_view prefix : index::kPrefixes) {
    for (it->Seek(Slice(prefix)); it->Valid() && it->key().starts_with(Slice(prefix)); it->Next()) {
      out.emplace_back(it->key().ToString(), it->value().ToString());
    }
  }
  if (!it->status().ok()) return FromRocks(it->status());
  return out;
}

}  // namespace vlt::storage
