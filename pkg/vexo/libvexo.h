#pragma once
// The C interface of the register driver library libvexo10.so, as this service calls it.
//
// Conventions every entry point follows:
// - An instance is an opaque libvexo_handle. The creators and libvexo_destroy take its address,
//   every other entry point takes it by value as its first argument.
// - Text crosses as NUL-terminated wchar_t strings of the platform width; only the version
//   string and the service call use UTF-8. Strings passed in live for the call only.
// - Results of type int: 0 is success; otherwise libvexo_error_code / libvexo_error_description
//   tell the failure. A creator answers -2 for a malformed id.
// - Sized getters take (buffer, capacity) counted in units (wide characters or bytes), write at
//   most capacity units and answer the size the whole value needs, terminator included.
//
// Each call shape is a function-pointer type named after its slot with "_func" appended; the
// slots and the entry points they hold are listed once, in entry_points.def, which also yields
// the extern "C" declarations at the end of this file. A library that defines an entry point
// with a different shape fails to compile against these declarations.

#include <type_traits>

extern "C" {

typedef void* libvexo_handle;

// Instance lifecycle and version.
typedef int (*libvexo_create_func)(libvexo_handle* handle);
typedef int (*libvexo_create_with_id_func)(libvexo_handle* handle, const wchar_t* id);
typedef void (*libvexo_destroy_func)(libvexo_handle* handle);
typedef const char* (*libvexo_get_version_string_func)(libvexo_handle handle);  // UTF-8, owned by the library

// Settings.
typedef int (*libvexo_set_settings_func)(libvexo_handle handle, const wchar_t* settings);
typedef int (*libvexo_get_settings_func)(libvexo_handle handle, wchar_t* buffer, int capacity);
typedef void (*libvexo_set_single_setting_func)(libvexo_handle handle, const wchar_t* key, const wchar_t* value);
typedef int (*libvexo_get_single_setting_func)(libvexo_handle handle, const wchar_t* key, wchar_t* buffer,
                                               int capacity);

// Connection and error state.
typedef int (*libvexo_is_opened_func)(libvexo_handle handle);
typedef int (*libvexo_error_code_func)(libvexo_handle handle);
typedef int (*libvexo_error_description_func)(libvexo_handle handle, wchar_t* buffer, int capacity);
typedef int (*libvexo_error_recommendation_func)(libvexo_handle handle, wchar_t* buffer, int capacity);
typedef int (*libvexo_reset_error_func)(libvexo_handle handle);

// Parameter setters. The user and non-printable families share these shapes.
typedef void (*libvexo_set_param_bool_func)(libvexo_handle handle, int param_id, int value);
typedef void (*libvexo_set_param_int_func)(libvexo_handle handle, int param_id, unsigned int value);
typedef void (*libvexo_set_param_double_func)(libvexo_handle handle, int param_id, double value);
typedef void (*libvexo_set_param_str_func)(libvexo_handle handle, int param_id, const wchar_t* value);
typedef void (*libvexo_set_param_bytearray_func)(libvexo_handle handle, int param_id, const unsigned char* value,
                                                 int size);
typedef void (*libvexo_set_param_datetime_func)(libvexo_handle handle, int param_id, int year, int month, int day,
                                                int hour, int minute, int second);

// Parameter getters.
typedef int (*libvexo_get_param_bool_func)(libvexo_handle handle, int param_id);
typedef unsigned int (*libvexo_get_param_int_func)(libvexo_handle handle, int param_id);
typedef double (*libvexo_get_param_double_func)(libvexo_handle handle, int param_id);
typedef int (*libvexo_get_param_str_func)(libvexo_handle handle, int param_id, wchar_t* buffer, int capacity);
typedef int (*libvexo_get_param_bytearray_func)(libvexo_handle handle, int param_id, unsigned char* buffer,
                                                int capacity);
typedef void (*libvexo_get_param_datetime_func)(libvexo_handle handle, int param_id, int* year, int* month, int* day,
                                                int* hour, int* minute, int* second);
typedef int (*libvexo_is_param_available_func)(libvexo_handle handle, int param_id);  // available when > 0

// Calls with arguments of their own.
typedef int (*libvexo_log_write_func)(libvexo_handle handle, const wchar_t* tag, int level, const wchar_t* message);
typedef int (*libvexo_change_label_func)(libvexo_handle handle, const wchar_t* label);
typedef int (*libvexo_show_properties_func)(libvexo_handle handle, int parent_type, void* parent);
// UTF-8 JSON task in, UTF-8 answer out; the answer stays the library's and is copied at once.
typedef const char* (*libvexo_service_call_func)(libvexo_handle handle, const char* task);

// libvexo_apply_single_settings and every driver method: the handle alone, an int result.
typedef int (*libvexo_simple_call_func)(libvexo_handle handle);

}  // extern "C"

// One declaration per entry point, of its slot's shape.
extern "C" {
#define VEXO_ENTRY(slot, entry_point, type) std::remove_pointer_t<type> entry_point;
#include "pkg/vexo/entry_points.def"
}
