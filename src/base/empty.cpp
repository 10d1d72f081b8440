// Intentionally empty: see vlt_library() in the top-level CMakeLists.txt.
