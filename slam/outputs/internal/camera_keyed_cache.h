#ifndef QUORLIS_SLAM_OUTPUTS_INTERNAL_CAMERA_KEYED_CACHE_H
#define QUORLIS_SLAM_OUTPUTS_INTERNAL_CAMERA_KEYED_CACHE_H

#include <map>
#include <memory>
#include <mutex>

namespace mapping {

// Objects prepared once per key (a camera object with the image sizes it is used for) and shared
// by every frame set of one output builder. Applications call from any thread: a missing object is
// built outside the lock and the first one inserted wins, so each key keeps one object for good.
template <class Key, class Value>
class CameraKeyedCache {
 public:
  template <class Make>
  std::shared_ptr<const Value> get(const Key& key, const Make& make) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = entries_.find(key);
      if (found != entries_.end()) return found->second;
    }
    std::shared_ptr<const Value> made = make();
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.emplace(key, std::move(made)).first->second;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<const Value>> entries_;
};

}  // namespace mapping

#endif
