# Targa and BMP stills, numbered still sequences and QuickTime movies.
list(APPEND VYR_MEDIA_SOURCES
  TgaRle.cpp TgaReader.cpp BmpReader.cpp ImageSequenceReader.cpp QuickTimeMovieReader.cpp)

# Their tests join once the library exists, and only while it carries the
# reader base they link against.
function(vyr_add_still_tests)
  get_target_property(srcs vyrmedia SOURCES)
  if("MediaReader.cpp" IN_LIST srcs)
    # Deferred code cannot add a subdirectory: the tests' list is included.
    include(${CMAKE_CURRENT_SOURCE_DIR}/tests/stills/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER CALL vyr_add_still_tests)
