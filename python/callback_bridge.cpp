#include "python/callback_bridge.h"

#include <exception>

namespace bindings {
namespace {

// The Python thread state of a native thread: made by its first call into Python and kept until
// the thread ends, so that each call only takes and gives back the lock. Python's own threads
// have a thread state already and never get one of these.
class KeptThreadState {
 public:
  KeptThreadState() {
    // Makes the thread state (with a use count of one, which this object keeps) and takes the
    // lock, which is given back at once.
    PyGILState_Ensure();
    state_ = PyEval_SaveThread();
  }

  ~KeptThreadState() {
    // After shutdown has begun the interpreter deletes every thread state itself.
    if (!interpreterRunning()) return;
    PyEval_RestoreThread(state_);
    // The last use: deletes the thread state and gives back the lock.
    PyGILState_Release(PyGILState_UNLOCKED);
  }

  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

thread_local std::unique_ptr<KeptThreadState> keptThreadState;

}  // namespace

bool interpreterRunning() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

InterpreterLock::InterpreterLock() {
  if (!keptThreadState && PyGILState_GetThisThreadState() == nullptr) {
    keptThreadState = std::make_unique<KeptThreadState>();
  }
  state_ = PyGILState_Ensure();
}

InterpreterLock::~InterpreterLock() { PyGILState_Release(state_); }

void runWithoutInterpreterLock(const std::function<void()>& work) {
  if (!Py_IsInitialized() || !PyGILState_Check()) {
    work();
    return;
  }
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
  PyEval_RestoreThread(state);
}

PythonCallable::PythonCallable(py::object callable, std::string description)
    : callable_(std::move(callable)), description_(std::move(description)) {}

PythonCallable::~PythonCallable() {
  if (!Py_IsInitialized()) {
    callable_.release();
    return;
  }
  if (PyGILState_Check()) {
    callable_ = py::object();
    return;
  }
  if (!interpreterRunning()) {
    callable_.release();
    return;
  }
  InterpreterLock lock;
  callable_ = py::object();
}

void PythonCallable::invoke(PyObject* const* arguments, std::size_t count) const {
  // The result is dropped here, under the lock.
  py::object result = py::reinterpret_steal<py::object>(PyObject_Vectorcall(
      callable_.ptr(), arguments, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) throw py::error_already_set();
}

void PythonCallable::reportCurrentException() const {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable(description_.c_str());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyErr_WriteUnraisable(py::str(description_).ptr());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
    PyErr_WriteUnraisable(py::str(description_).ptr());
  }
}

}  // namespace bindings
