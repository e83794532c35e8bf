# The fuzz targets of tests/fuzz, for the scripts that build and run them (sourced, not run).
FUZZ_TARGETS="frame_writer frame_reader identity_answer"
