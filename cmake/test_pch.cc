// The translation unit that builds the tests' shared precompiled header
// (cmake/chk_helpers.cmake); it holds nothing of its own.
