#ifndef QUORLIS_PYTHON_CALLBACK_BRIDGE_H
#define QUORLIS_PYTHON_CALLBACK_BRIDGE_H

// Native callbacks made from Python callables, for the engine's threads.
//
// The engine calls its callbacks on threads of its own (output delivery, replay, device readers).
// A bridged callback takes the interpreter lock on the calling thread for each call, hands the
// arguments over as Python objects that share ownership of the native ones, and drops the return
// value. Nothing is thrown into the engine's threads: an exception of the callable, or a failed
// argument conversion, goes to `sys.unraisablehook` with an object naming the callback, and the
// call returns normally.
//
// A native thread gets one Python thread state on its first call and keeps it until the thread
// ends: creating one per call costs about twenty times the call itself.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "python/registered_class.h"

namespace bindings {

namespace py = pybind11;

// True while Python can run code: initialised and not shutting down.
bool interpreterRunning();

// Holds the interpreter lock on the calling thread for its lifetime, on any thread: a Python
// thread, one that already holds the lock, or a native thread (which keeps its thread state).
// Only while interpreterRunning().
class InterpreterLock {
 public:
  InterpreterLock();
  ~InterpreterLock();
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the interpreter lock released when the calling thread holds it (so that native
// threads waiting for the lock can go on), else as it is.
void runWithoutInterpreterLock(const std::function<void()>& work);

// Whether pybind11 converts `object` as an instance of its static type T: T is not polymorphic,
// or the object's dynamic type is T or a class without a registration. Remembers the last
// dynamic type found so (checked under the lock).
template <class T>
bool convertsAsStaticType(const T& object) {
  if constexpr (!std::is_polymorphic_v<T>) {
    return true;
  } else {
    static const std::type_info* lastUnregistered = nullptr;
    const std::type_info& type = typeid(object);
    if (&type == lastUnregistered) return true;
    if (!py::detail::same_type(type, typeid(T)) && py::detail::get_type_info(type) != nullptr) {
      return false;
    }
    lastUnregistered = &type;
    return true;
  }
}

// Python objects for callback arguments: shared pointers to const engine objects become objects
// of the registered classes that share them (made without pybind11's per-call type lookups);
// vectors of them new lists.
template <class T>
py::object toPython(const std::shared_ptr<const T>& object) {
  std::shared_ptr<T> holder = std::const_pointer_cast<T>(object);
  if (!holder || !convertsAsStaticType(*holder)) return py::cast(holder);
  return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
      holder.get(), py::return_value_policy::take_ownership, py::handle(), registeredClass<T>(),
      nullptr, nullptr, &holder));
}

template <class T>
py::object toPython(const std::vector<std::shared_ptr<const T>>& objects) {
  py::list list(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), toPython(objects[i]).release().ptr());
  }
  return std::move(list);
}

template <class T>
py::object toPython(const T& value) {
  return py::cast(value);
}

// One Python callable behind a native callback. Shared by every copy of the callback; the last
// copy drops the reference under the interpreter lock (or leaves it to the interpreter's own
// shutdown once Python no longer runs).
class PythonCallable {
 public:
  PythonCallable(py::object callable, std::string description);
  ~PythonCallable();
  PythonCallable(const PythonCallable&) = delete;
  PythonCallable& operator=(const PythonCallable&) = delete;

  // Calls the callable with the Python objects of `args` (see toPython), made under the lock.
  // Does nothing once Python has stopped running.
  template <class... Args>
  void call(const Args&... args) const {
    if (!interpreterRunning()) return;
    InterpreterLock lock;
    try {
      const std::array<py::object, sizeof...(Args)> objects{toPython(args)...};
      // Slot 0 is free for the callee's own use (PY_VECTORCALL_ARGUMENTS_OFFSET): a bound
      // method then needs no new argument array.
      std::array<PyObject*, sizeof...(Args) + 1> pointers{};
      for (std::size_t i = 0; i < objects.size(); ++i) pointers[i + 1] = objects[i].ptr();
      invoke(pointers.data() + 1, objects.size());
    } catch (...) {
      reportCurrentException();
    }
  }

 private:
  void invoke(PyObject* const* arguments, std::size_t count) const;
  // Hands the exception being handled to sys.unraisablehook, naming this callback.
  void reportCurrentException() const;

  py::object callable_;
  std::string description_;
};

// The native callback of `callable`, named `description` in error reports (as
// "Quorlis output callback"):
// - None gives an empty callback;
// - a bound native function of exactly this signature is called directly, without the lock;
// - any other callable is bridged as described at the top of this file.
// Throws TypeError for an object that cannot be called. Call with the interpreter lock held.
template <class... Args>
std::function<void(Args...)> makeCallback(py::handle callable, const std::string& description) {
  using Callback = std::function<void(Args...)>;
  if (callable.is_none()) return Callback();
  if (!PyCallable_Check(callable.ptr())) {
    throw py::type_error(description + ": expected a callable or None, got " +
                         std::string(py::str(py::type::of(callable).attr("__name__"))));
  }
  py::detail::make_caster<Callback> native;
  if (native.load(callable, false)) {
    Callback& loaded = native;
    if (loaded.template target<void (*)(Args...)>() != nullptr) return loaded;
  }
  auto bridged =
      std::make_shared<PythonCallable>(py::reinterpret_borrow<py::object>(callable), description);
  return [bridged](Args... args) { bridged->call(args...); };
}

}  // namespace bindings

#endif
