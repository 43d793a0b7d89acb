#pragma once

// The libraries that a process starts once, each kept up for a scope.
namespace pelmar {

class Winsock {
 public:
  Winsock();
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  ~Winsock();

  bool started() const { return started_; }
  // Before the scope ends, where the shut-down order asks for it.
  void stop();

 private:
  bool started_;
};

// Media Foundation and libwebrtc's TLS. Throws WindowsOperationError.
class MediaRuntime {
 public:
  MediaRuntime();
  MediaRuntime(const MediaRuntime&) = delete;
  MediaRuntime& operator=(const MediaRuntime&) = delete;
  ~MediaRuntime();
};

}  // namespace pelmar
