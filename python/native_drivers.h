#ifndef QUORLIS_PYTHON_NATIVE_DRIVERS_H
#define QUORLIS_PYTHON_NATIVE_DRIVERS_H

// The live native objects whose threads call into Python (replays, device sessions, test
// drivers). At interpreter exit (atexit) every one still alive is stopped, with the interpreter
// lock released while it stops, so that no native thread calls into Python while the interpreter
// shuts down.

namespace bindings {

class NativeDriver {
 public:
  // Enters the driver in the registry of live drivers. Call with the interpreter lock held.
  NativeDriver();
  virtual ~NativeDriver();
  NativeDriver(const NativeDriver&) = delete;
  NativeDriver& operator=(const NativeDriver&) = delete;

  // Stops the driver's threads and waits for them. Called without the interpreter lock, by the
  // exit handler or by the driver itself; must do nothing once the threads have stopped.
  virtual void stopThreads() = 0;

 protected:
  // Leaves the registry and stops the threads with the interpreter lock released. Every derived
  // destructor calls this first, while its members still exist.
  void retire();
};

}  // namespace bindings

#endif
