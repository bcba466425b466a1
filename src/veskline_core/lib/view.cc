/*
 * VeskView is a read-only buffer over one message located in a queue's ring; make_view builds it
 * for recv_view, and Python cannot construct it. __enter__ returns memoryview(self), whose buffer
 * request lands in view_getbuffer and points straight at the ring bytes. __exit__ commits the
 * message's next position at most once. The view owns its queue reference until deallocation, and
 * the collector reaches that queue through view_traverse.
 */
#include "lib/view.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/call_frame.h"
#include "lib/errors.h"
#include "lib/queue.h"

namespace vesk::py {

namespace {

struct ViewObject {
  PyObject_HEAD PyObject* queue;  // owned; released only at deallocation
  // ptr and len describe the message inside the queue's mapping; next_pos is what __exit__ hands
  // to ring_commit.
  const std::byte* ptr;
  uint64_t len;
  uint64_t next_pos;
  std::atomic<uint32_t> committed;  // 0 open, 1 committed
  UseCounter uses;
  PyObject* weaklist;

  static constexpr const char* kName = "VeskView";
  static PyTypeObject* type() { return view_type(); }
};

const Signature kExitSig{"VeskView.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3};

PyObject* view_new(PyTypeObject* type, PyObject*, PyObject*) {
  Entry entry;
  const char* name = "VeskView";
  Ref short_name = Ref::steal(PyType_GetName(type));
  // Falls back to "VeskView" when the type's name cannot be read; a failed UTF-8 conversion
  // returns its own exception instead.
  if (short_name) name = PyUnicode_AsUTF8(short_name.get());
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

PyObject* view_enter(PyObject* self, PyObject*) {
  Entry entry;
  if (!check_instance(self, view_type(), ViewObject::kName)) return nullptr;
  // memoryview is looked up in builtins on each call; the memoryview(self) it returns holds a
  // buffer that keeps this view alive.
  Ref me = Ref::new_ref(self);
  Ref module_name = Ref::steal(PyUnicode_FromString("builtins"));
  if (!module_name) return fail_with_pending();
  Ref builtins = Ref::steal(PyImport_Import(module_name.get()));
  module_name = Ref();
  if (!builtins) return fail_with_pending();
  Ref attr_name = Ref::steal(PyUnicode_FromString("memoryview"));
  if (!attr_name) return fail_with_pending();
  Ref memoryview = Ref::steal(PyObject_GetAttr(builtins.get(), attr_name.get()));
  attr_name = Ref();
  if (!memoryview) return fail_with_pending();
  Ref call_args = Ref::steal(PyTuple_New(1));
  if (!call_args) return fail_with_pending();
  PyTuple_SET_ITEM(call_args.get(), 0, me.release());
  PyObject* result = PyObject_Call(memoryview.get(), call_args.get(), nullptr);
  return result != nullptr ? result : fail_with_pending();
}

PyObject* view_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  Entry entry;
  PyObject* bound[3];
  if (!bind_fastcall(kExitSig, args, nargsf, kwnames, bound)) return nullptr;
  Receiver<ViewObject> me(self);
  if (!me) return nullptr;
  // Set before the commit runs, so a failed commit is never attempted again
  // and concurrent exits commit once between them.
  if (me->committed.exchange(1) != 0) Py_RETURN_NONE;
  auto* queue = reinterpret_cast<QueueObject*>(me->queue);
  // A shared use of the queue, taken by hand because the view already owns a reference to it; it
  // is given back as soon as the commit returns.
  if (!take_shared(queue->uses)) return nullptr;
  auto committed = ring_commit(queue->ring, me->next_pos);
  give_shared(queue->uses);
  if (!committed) return raise_error("Queue commit_read error: ", committed.error());
  Py_RETURN_NONE;
}

int view_getbuffer(PyObject* self, Py_buffer* buffer, int flags) {
  Entry entry;
  Receiver<ViewObject> me(self);
  if (!me) return -1;
  if (buffer == nullptr) {
    raise_runtime("View is null");
    return -1;
  }
  // Read-only: the bytes belong to the ring, and producers rely on nobody
  // writing into the unconsumed part.
  void* data = const_cast<std::byte*>(me->ptr);
  // Passing 1 as readonly makes a writable request fail inside PyBuffer_FillInfo; that error is
  // cleared and replaced by RuntimeError. The buffer's obj is this view, so each exported buffer
  // keeps the view, and through it the queue, alive.
  if (PyBuffer_FillInfo(buffer, self, data, static_cast<Py_ssize_t>(me->len), 1, flags) != 0) {
    PyErr_Clear();
    raise_runtime("PyBuffer_FillInfo failed");
    return -1;
  }
  return 0;
}

// Nothing is held per buffer, so release only rechecks the receiver and whether a shared use can
// be taken; failures go to the unraisable hook, because this slot cannot report them.
void view_releasebuffer(PyObject* self, Py_buffer*) {
  Entry entry;
  if (!check_instance(self, view_type(), ViewObject::kName)) {
    PyErr_WriteUnraisable(self);
    return;
  }
  auto* me = reinterpret_cast<ViewObject*>(self);
  if (!take_shared(me->uses)) {
    PyErr_WriteUnraisable(self);
    return;
  }
  give_shared(me->uses);
}

int view_traverse(PyObject* self, visitproc visit, void* arg) {
  TraverseMark mark;
  auto* me = reinterpret_cast<ViewObject*>(self);
  // Inside the collector no exception may be set, so take the use by hand.
  int64_t current = me->uses.value.load();
  do {
    // An exclusive use means view_clear is running; the queue is then skipped instead of waited
    // for.
    if (current == -1) return 0;
  } while (!me->uses.value.compare_exchange_weak(current, current + 1));
  const int result = me->queue != nullptr ? visit(me->queue, arg) : 0;
  me->uses.value.fetch_sub(1);
  return result;
}

int view_clear(PyObject* self) {
  Entry entry;
  auto* me = reinterpret_cast<ViewObject*>(self);
  // The exclusive use is taken only so that this fails with RuntimeError while any other use runs;
  // nothing is cleared.
  if (!take_exclusive(me->uses)) return -1;
  // The queue reference stays until deallocation: a live buffer may still
  // point into its mapping, and a queue never refers back to its views.
  give_exclusive(me->uses);
  return 0;
}

void view_dealloc(PyObject* self) {
  Entry entry;
  // Untracked first, so the collector never traverses the view while its queue reference is being
  // dropped.
  PyObject_GC_UnTrack(self);
  auto* me = reinterpret_cast<ViewObject*>(self);
  // Dropping the last reference to the queue may deallocate it and unmap the ring; this runs only
  // after every buffer export has ended, since each export holds a reference to the view.
  Py_CLEAR(me->queue);
  if (me->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  free_instance(self);
}

PyMethodDef view_methods[] = {
    {"__enter__", view_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(view_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef view_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ViewObject, weaklist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* view_type_cell = nullptr;

}  // namespace

PyObject* make_view(PyObject* queue, const MessageView& message) {
  PyObject* self = allocate(view_type());
  if (self == nullptr) return nullptr;
  auto* view = reinterpret_cast<ViewObject*>(self);
  view->queue = Py_NewRef(queue);
  view->ptr = message.data;
  view->len = message.length;
  view->next_pos = message.next_pos;
  new (&view->committed) std::atomic<uint32_t>(0);
  new (&view->uses) UseCounter();
  view->weaklist = nullptr;
  return self;
}

PyTypeObject* view_type() {
  if (view_type_cell != nullptr) return view_type_cell;
  static char doc[] =
      "A safe wrapper around a view of the queue memory.\n"
      "Holds a reference to the queue to prevent use-after-free.";
  PyType_Slot slots[] = {
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_doc, doc},
      {Py_tp_new, reinterpret_cast<void*>(view_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(view_clear)},
      {Py_tp_methods, view_methods},
      {Py_tp_members, view_members},
      {Py_bf_getbuffer, reinterpret_cast<void*>(view_getbuffer)},
      {Py_bf_releasebuffer, reinterpret_cast<void*>(view_releasebuffer)},
      {0, nullptr},
  };
  // Py_TPFLAGS_HAVE_GC is what puts the traverse and clear slots into use; without
  // Py_TPFLAGS_BASETYPE the type cannot be subclassed.
  PyType_Spec spec{"builtins.VeskView", static_cast<int>(sizeof(ViewObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  return type_cell(view_type_cell, &spec, "VeskView");
}

}  // namespace vesk::py
