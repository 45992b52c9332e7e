// DirtyTable: one of an Aggregator's day tables (URIs, clients, referers,
// missing paths, sessions) together with the list of its entries fed since
// the previous flush, so that a flush visits only those.
//
// Entries live in a node map: their addresses stay valid until Clear (the
// day roll), which lets other entries and the dirty list point at them. The
// entry type V has a `bool dirty` member, owned by this table.
// Not thread-safe: guarded by the aggregator's owner like the aggregator.
#pragma once

#include <utility>
#include <vector>

#include <absl/container/node_hash_map.h>

namespace kestrovan::agg {

template <class K, class V, class Hash = typename absl::node_hash_map<K, V>::hasher,
          class Eq = typename absl::node_hash_map<K, V>::key_equal>
class DirtyTable {
 public:
  using Map = absl::node_hash_map<K, V, Hash, Eq>;
  using Node = typename Map::value_type;  // std::pair<const K, V>

  // The entry of `key`, or nullptr.
  template <class Key>
  Node* Find(const Key& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &*it;
  }
  // Starts loading the table memory a look-up of `key` reads first (a hint
  // before a Find or Touch soon after; changes nothing).
  template <class Key>
  void Prefetch(const Key& key) const {
    map_.prefetch(key);
  }
  // The entry of `key` (created value-initialised when absent; `created`
  // says so), listed as fed since the previous flush.
  template <class Key>
  Node& Touch(Key&& key, bool& created) {
    auto [it, made] = map_.try_emplace(std::forward<Key>(key));
    created = made;
    Mark(*it);
    return *it;
  }
  // Lists an entry of this table as fed since the previous flush.
  void Mark(Node& n) {
    if (!n.second.dirty) {
      n.second.dirty = true;
      dirty_.push_back(&n);
    }
  }
  // Calls f(node) for every entry fed since the previous flush, in the order
  // they were first fed, and empties the list.
  template <class F>
  void Drain(F&& f) {
    for (Node* n : dirty_) {
      n->second.dirty = false;
      f(*n);
    }
    dirty_.clear();
  }
  size_t size() const { return map_.size(); }
  size_t DirtyCount() const { return dirty_.size(); }
  // Drops every entry and gives the memory back (the day roll).
  void Clear() {
    map_ = {};
    dirty_ = {};
  }

 private:
  Map map_;
  std::vector<Node*> dirty_;
};

}  // namespace kestrovan::agg
