#pragma once
// Our RGBA images as GdkPixbufs. Main thread or not: pixbufs are plain data.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/gobject_ptr.h"
#include "shell/app.h"
#include "shell/result.h"

namespace shell::detail {

inline Result<void> check_image(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return err("image pixels do not match its size");
  return ok();
}

// A pixbuf with its own copy of the pixels; null when the image is malformed.
inline GObjectPtr<GdkPixbuf> make_pixbuf(const Image& image) {
  if (!check_image(image)) return nullptr;
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         image.width, image.height, image.width * 4));
}

}  // namespace shell::detail
