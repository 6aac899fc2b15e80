/*
 * Pairs each kind of GLib resource with a deleter functor and a unique_ptr alias, so it is
 * released on every return path. The aliases adopt a reference the caller already owns and add
 * none, so a borrowed pointer needs g_object_ref first.
 */
#pragma once
// RAII for GLib: objects, errors and plain allocations.
#include <glib-object.h>

#include <memory>
#include <string>

namespace shell::detail {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

inline std::string error_text(const GError* e) { return e ? e->message : "unknown error"; }

}  // namespace shell::detail
