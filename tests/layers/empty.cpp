// Compiled with one header forced in front; see CMakeLists.txt.
