/*
 * Turns an AttachError into a Python OSError and returns NULL: a positive errno from the creation
 * stage raises the matching OSError subclass with the name, and anything else raises a plain
 * OSError carrying the error text.
 */
#include "open_error.h"

#include <cerrno>

namespace veskline::native {

PyObject* raise_open_error(const vesk::AttachError& error, PyObject* name) {
  if (error.stage == vesk::AttachStage::Creation &&
      error.segment.kind() == vesk::SegmentError::Kind::Errno && error.segment.err() > 0) {
    // The call below reads errno to pick the OSError subclass, for example FileNotFoundError for
    // ENOENT, so errno is set first.
    errno = error.segment.err();
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
  }
  PyErr_Format(PyExc_OSError, "cannot open the queue %R: %s", name, error.text().c_str());
  return nullptr;
}

}  // namespace veskline::native
