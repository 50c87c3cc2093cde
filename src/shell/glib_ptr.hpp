#pragma once
// One owned reference to a GLib value, given back when the pointer goes: g_object_unref for
// GObject types, the type's own release function for the others (a specialisation of GlibRelease
// beside the code that uses that type).

#include <memory>

#include <glib-object.h>

namespace fennimo::shell {

template <typename T>
struct GlibRelease {
  void operator()(T* object) const { g_object_unref(object); }
};
template <>
struct GlibRelease<GBytes> {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
template <>
struct GlibRelease<GError> {
  void operator()(GError* error) const { g_error_free(error); }
};
template <>
struct GlibRelease<GVariant> {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
template <>
struct GlibRelease<char> {
  void operator()(char* text) const { g_free(text); }
};

template <typename T>
using GlibPtr = std::unique_ptr<T, GlibRelease<T>>;

}  // namespace fennimo::shell
