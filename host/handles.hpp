#pragma once

#include <memory>

namespace tarnvale {

// Calls the C library's own release function for a handle; a null handle is never passed on,
// because not every library's release function accepts one.
template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* handle) const {
        if (handle) Release(handle);
    }
};

// Owns one C handle (a GLib, GObject, D-Bus, libcurl or libsecret object) and releases it with
// `Release`: Owned<CURL, curl_easy_cleanup>, Owned<gchar, g_free>, Owned<GObjectType,
// g_object_unref>. The caller includes the library's header; this one needs none.
template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace tarnvale
