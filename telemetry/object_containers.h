// The small locked containers of the telemetry client and its sender. Each lock is held only
// around the container operation itself; what is found is used after it is released.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

template <typename Key, typename Value>
class ObjectMap {
 public:
  // Inserts only when the key is absent.
  bool insert(const Key& key, const Value& value) {
    std::lock_guard<std::mutex> guard(lock);
    return map.emplace(key, value).second;
  }
  bool find(const Key& key, Value& out) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    return true;
  }
  // The stored key itself, whose address stays valid until the entry is erased.
  const Key* findKey(const Key& key) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->first;
  }
  // Finds and removes in one step, so that two callers cannot both take the same entry.
  bool take(const Key& key, Value& out) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    map.erase(it);
    return true;
  }
  bool erase(const Key& key) {
    std::lock_guard<std::mutex> guard(lock);
    return map.erase(key) > 0;
  }
  // Empties the map and hands back what it held.
  std::vector<std::pair<Key, Value>> takeAll() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::pair<Key, Value>> all(map.begin(), map.end());
    map.clear();
    return all;
  }
  size_t size() const {
    std::lock_guard<std::mutex> guard(lock);
    return map.size();
  }

 private:
  mutable std::mutex lock;
  // Pointer keys order and match by address, never by the text they point at.
  std::map<Key, Value, std::less<Key>> map;
};

template <typename T>
class ObjectQueue {
 public:
  bool push(const T& item) {
    std::lock_guard<std::mutex> guard(lock);
    items.push_back(item);
    return true;
  }
  bool empty() const {
    std::lock_guard<std::mutex> guard(lock);
    return items.empty();
  }
  bool popFront(T& out) {
    std::lock_guard<std::mutex> guard(lock);
    if (items.empty()) return false;
    out = items.front();
    items.pop_front();
    return true;
  }
  std::vector<T> takeAll() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<T> all(items.begin(), items.end());
    items.clear();
    return all;
  }

 private:
  mutable std::mutex lock;
  std::deque<T> items;
};
