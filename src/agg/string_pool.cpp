#include "agg/string_pool.h"

#include <algorithm>
#include <cstring>

namespace kestrovan::agg {
namespace {
constexpr size_t kFirstBlock = 4096;
constexpr size_t kMaxBlock = 64 * 1024;
}  // namespace

std::string_view StringPool::Intern(std::string_view s) {
  if (s.empty()) return {};
  auto it = index_.find(s);
  if (it != index_.end()) return *it;
  std::string_view v = copy(s);
  index_.insert(v);
  return v;
}

std::string_view StringPool::copy(std::string_view s) {
  if (s.size() > left_) {
    // Blocks grow with the pool so a small site keeps a small pool; a text
    // larger than a block gets a block of its own.
    size_t size = std::clamp(block_bytes_, kFirstBlock, kMaxBlock);
    size = std::max(size, s.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    block_bytes_ += size;
    cur_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(cur_, s.data(), s.size());
  std::string_view v(cur_, s.size());
  cur_ += s.size();
  left_ -= s.size();
  return v;
}

void StringPool::Clear() {
  index_ = {};
  blocks_.clear();
  block_bytes_ = 0;
  cur_ = nullptr;
  left_ = 0;
}

size_t StringPool::MemoryBytes() const {
  return block_bytes_ + index_.capacity() * (sizeof(std::string_view) + 1);
}

}  // namespace kestrovan::agg
