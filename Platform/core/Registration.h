#pragma once
// Shared logic: registrations an area makes with a table below it, as its object is loaded.
//
// Some areas hand a lower layer what it cannot link to itself: the files, services and shares
// areas their object-security functions, the security area the registry's key check, the shell,
// task scheduler, theme and connection-sharing areas their COM classes. Each does so from a
// static initializer, which runs only when its object is part of the program; a static library's
// object is part of a program only when the program names something in it. A program that used
// the table without naming the object would silently lose the registration (a file's security
// read as 87, keys unchecked), and an optimizing build drops different objects than a debug one.
//
// So every such registration is written with this macro, outside any unnamed namespace:
//
//   ZELVO_REGISTRATION(zelvo_registration_files_security) {
//     RegisterObjectSecurity(SE_FILE_OBJECT, {&GetForName, &SetForName});
//     return true;
//   }
//
// The build finds each one in the library's sources (cmake/Zelvo.cmake) and links every program
// and module that uses the library with `--require-defined=<anchor>`: the object is always part of
// the program, and a link that could not include it fails rather than leave it out. The anchor is
// a C name so that the linker can be told it; it names the area and what it registers.
#define ZELVO_REGISTRATION(anchor)                      \
  static bool anchor##_register();                      \
  extern "C" {                                          \
  extern const bool anchor;                             \
  [[gnu::used]] const bool anchor = anchor##_register(); \
  }                                                     \
  static bool anchor##_register()
