# Helpers shared by every folder's CMakeLists.txt.
#
#   vek_library(<name> SOURCES <files...> [DEPS <targets...>] [PUBLIC_DEPS ...])
#     A static library. Headers are included from the repository root.
#     PUBLIC_DEPS are only the targets the library's own headers include;
#     everything its sources alone use is a private DEPS (still linked into
#     dependents, but its headers and definitions are not passed on). Which
#     folder may include which is checked by scripts/check-layers.
#   vek_test(<name> SOURCES <files...> [DEPS <targets...>] [CONCURRENCY])
#     A GoogleTest executable discovered by CTest. CONCURRENCY labels its tests
#     "concurrency"; the ThreadSanitizer build compiles only those. They also
#     get common/testing/log_ready.cpp (the logger made before test threads).
#     Under Clang its sources use the shared test PCH (VEK_TEST_PCH).
#   vek_bench(<name> SOURCES <files...> [DEPS <targets...>])
#     A Google Benchmark executable, built only by the "benchmarks" target.

#   Sources of one vek_library or vek_test target are compiled a few at a time
#   in unity files (scripts/unity.py groups them so that no source sees a
#   file-local name of another); -DVEK_UNITY=OFF compiles each on its own.

option(VEK_UNITY "Compile the sources of a target together in unity files" ON)
set(VEK_UNITY_MAX 6 CACHE STRING "Most sources in one unity file")
# The interpreter itself, not a version manager's wrapper script in front of
# it, and started without the site packages (-S; the script needs only the
# standard library): the grouping runs once per target at configure time,
# and a wrapper costs most of a second per start.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE VEK_PYTHON
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT VEK_PYTHON OR NOT EXISTS "${VEK_PYTHON}")
  set(VEK_PYTHON ${Python3_EXECUTABLE})
endif()

# Sets <out> to what target <name> compiles in place of <sources>: unity files
# of the project's own .cpp sources and the sources left alone.
function(vek_unity_sources out name)
  set(own)
  set(rest)
  foreach(s ${ARGN})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" at)
    get_source_file_property(generated ${abs} GENERATED)
    if(VEK_UNITY AND at EQUAL 0 AND abs MATCHES "\\.cpp$" AND NOT generated)
      list(APPEND own ${abs})
    else()
      list(APPEND rest ${s})
    endif()
  endforeach()
  list(LENGTH own n)
  if(n LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  execute_process(
    COMMAND ${VEK_PYTHON} -S ${PROJECT_SOURCE_DIR}/scripts/unity.py batch
      --root ${PROJECT_SOURCE_DIR} --out ${dir} --name ${name} --max ${VEK_UNITY_MAX} ${own}
    OUTPUT_VARIABLE listed
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/unity.py failed for ${name}")
  endif()
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" listed "${listed}")
  set(unity ${listed})
  list(FILTER unity INCLUDE REGEX "^${dir}/")
  if(unity)
    set_property(GLOBAL APPEND PROPERTY VEK_UNITY_FILES ${unity})
    set_property(GLOBAL APPEND PROPERTY VEK_UNITY_SOURCES ${own})
  endif()
  set(${out} ${listed} ${rest} PARENT_SCOPE)
endfunction()

# Checks every unity file again at build time (one process for all): a later
# edit of a source may make a group unsafe until cmake groups them again. The
# test and program targets wait for it.
function(vek_unity_check)
  get_property(unity GLOBAL PROPERTY VEK_UNITY_FILES)
  get_property(own GLOBAL PROPERTY VEK_UNITY_SOURCES)
  if(NOT unity)
    return()
  endif()
  set(stamp ${PROJECT_BINARY_DIR}/unity.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${VEK_PYTHON} -S ${PROJECT_SOURCE_DIR}/scripts/unity.py check
      --root ${PROJECT_SOURCE_DIR} --stamp ${stamp} ${unity}
    DEPENDS ${own} ${unity} ${PROJECT_SOURCE_DIR}/scripts/unity.py
    COMMENT "Checking the unity groups"
    VERBATIM)
  add_custom_target(vek_unity_check DEPENDS ${stamp})
  foreach(t ${ARGN})
    add_dependencies(${t} vek_unity_check)
  endforeach()
endfunction()

function(vek_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  vek_unity_sources(A_SOURCES ${name} ${A_SOURCES})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

function(vek_test name)
  cmake_parse_arguments(A "CONCURRENCY" "" "SOURCES;DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(VEK_TSAN AND NOT A_CONCURRENCY)
    return()
  endif()
  vek_unity_sources(A_SOURCES ${name} ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # spdlog for every test: the log capture helpers of common/testing are
  # headers only.
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main
    spdlog::spdlog)
  if(VEK_WITH_TEST_PCH)
    target_link_libraries(${name} PRIVATE vek_test_pch_flags)
    target_precompile_headers(${name} REUSE_FROM vek_test_pch)
  endif()
  set(labels unit)
  if(A_CONCURRENCY)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common/testing/log_ready.cpp)
    set(labels concurrency)
    add_dependencies(vek_concurrency_tests ${name})
  endif()
  add_dependencies(vek_all_tests ${name})
  # A unit test keeps a core busy: with a resource file (scripts/run-tests)
  # CTest runs as many at a time as the file gives "cpu" slots.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 300 RESOURCE_GROUPS "cpu:1"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(vek_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main
    spdlog::spdlog)
  add_dependencies(benchmarks ${name})
endfunction()

# Packs the files below <root>/<dir...> into one blob that is linked into the
# program with .incbin (no giant C arrays). The generated library exposes
#   std::string_view vek::packed::<symbol>();
# holding the pack; common/resource reads the format.
function(vek_embed_pack target symbol root)
  set(dirs ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/generated/packs)
  file(MAKE_DIRECTORY ${out})
  set(files)
  foreach(d ${dirs})
    file(GLOB_RECURSE f CONFIGURE_DEPENDS LIST_DIRECTORIES false ${root}/${d}/*)
    list(APPEND files ${f})
  endforeach()
  set(blob ${out}/${symbol}.pack)
  add_custom_command(
    OUTPUT ${blob}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pack-resources.py ${blob} ${root} ${dirs}
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/scripts/pack-resources.py
    COMMENT "Packing resources ${symbol}"
    VERBATIM)
  vek_pack_library(${target} ${symbol} ${blob})
endfunction()

# Packs listed files, each stored under the resource path before "=":
#   vek_embed_files(<target> <symbol> FILES <path>=<file>... [DEPENDS <targets>...])
# Generator expressions are allowed in <file> (e.g. $<TARGET_FILE:prog>); the
# pack is rebuilt when a DEPENDS target is.
function(vek_embed_files target symbol)
  cmake_parse_arguments(A "" "" "FILES;DEPENDS" ${ARGN})
  set(out ${PROJECT_BINARY_DIR}/generated/packs)
  file(MAKE_DIRECTORY ${out})
  set(blob ${out}/${symbol}.pack)
  add_custom_command(
    OUTPUT ${blob}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pack-resources.py --files ${blob} ${A_FILES}
    DEPENDS ${A_DEPENDS} ${PROJECT_SOURCE_DIR}/scripts/pack-resources.py
    COMMENT "Packing resources ${symbol}"
    VERBATIM)
  vek_pack_library(${target} ${symbol} ${blob})
endfunction()

# The static library that links one pack blob in and exposes it as
# vek::packed::<symbol>().
function(vek_pack_library target symbol blob)
  set(out ${PROJECT_BINARY_DIR}/generated/packs)
  set(asm ${out}/${symbol}.S)
  file(WRITE ${asm}.in
"    .section .rodata
    .balign 16
    .global vek_pack_${symbol}_begin
    .global vek_pack_${symbol}_end
vek_pack_${symbol}_begin:
    .incbin \"${blob}\"
vek_pack_${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${blob})
  set(cpp ${out}/${symbol}.cpp)
  file(WRITE ${cpp}.in
"#include <string_view>
extern \"C\" const char vek_pack_${symbol}_begin[];
extern \"C\" const char vek_pack_${symbol}_end[];
namespace vek::packed {
std::string_view ${symbol}() {
  return std::string_view(vek_pack_${symbol}_begin,
                          static_cast<size_t>(vek_pack_${symbol}_end - vek_pack_${symbol}_begin));
}
}  // namespace vek::packed
")
  configure_file(${cpp}.in ${cpp} COPYONLY)
  add_library(${target} STATIC ${asm} ${cpp})
  set_source_files_properties(${asm} PROPERTIES LANGUAGE ASM)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# so a new module needs no edit of its parent. Target references resolve at
# generate time, so the order does not matter.
function(vek_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The font stacks that the console's style documents name (their label
# layers name none, so the renderer's default), the ranges every stack gets,
# and the sources whose texts the maps show beyond them (device kinds): each
# of their characters' ranges is drawn too.
set(VEK_GLYPH_STACKS "Open Sans Regular,Arial Unicode MS Regular")
set(VEK_GLYPH_RANGES 0 256 8192 65024 65280)
set(VEK_GLYPH_COVER ${PROJECT_SOURCE_DIR}/common/enum/device_type.cpp)

# The public pack: the browser interface built from ui/ by scripts/build-ui
# (npm ci through its cache, then the bundler), staged together with the
# images of resource/public and the glyph ranges drawn by vek_glyphs_gen
# (utility/glyphs), then packed like the others.
function(vek_ui_public_pack target symbol)
  set(stage ${PROJECT_BINARY_DIR}/generated/ui)
  set(pub ${stage}/resource/public)
  set(glyphs ${PROJECT_BINARY_DIR}/generated/glyphs)
  set(glyph_args)
  foreach(s ${VEK_GLYPH_STACKS})
    list(APPEND glyph_args --stack ${s})
  endforeach()
  foreach(r ${VEK_GLYPH_RANGES})
    list(APPEND glyph_args --range ${r})
  endforeach()
  foreach(c ${VEK_GLYPH_COVER})
    list(APPEND glyph_args --cover ${c})
  endforeach()
  add_custom_command(
    OUTPUT ${glyphs}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${glyphs}/fonts
    COMMAND vek_glyphs_gen --out ${glyphs}/fonts --font ${VEK_GLYPH_FONT}
      --font ${VEK_GLYPH_CJK_FONT} ${glyph_args}
    COMMAND ${CMAKE_COMMAND} -E touch ${glyphs}.stamp
    DEPENDS vek_glyphs_gen ${VEK_GLYPH_COVER} ${VEK_GLYPH_FONT} ${VEK_GLYPH_CJK_FONT}
    COMMENT "Drawing the glyph ranges"
    VERBATIM)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
    ${PROJECT_SOURCE_DIR}/ui/src/* ${PROJECT_SOURCE_DIR}/ui/static/*
    ${PROJECT_SOURCE_DIR}/resource/public/*)
  set(outputs ${pub}/index.html ${pub}/static/js/app.js ${pub}/static/css/app.css
    ${pub}/static/js/maplibre-gl-worker.mjs)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-ui ${stage} ${glyphs}
    DEPENDS ${inputs} ${glyphs}.stamp ${PROJECT_SOURCE_DIR}/ui/package.json
      ${PROJECT_SOURCE_DIR}/ui/package-lock.json ${PROJECT_SOURCE_DIR}/scripts/build-ui
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building the browser interface"
    VERBATIM)
  set(blob ${PROJECT_BINARY_DIR}/generated/packs/${symbol}.pack)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated/packs)
  add_custom_command(
    OUTPUT ${blob}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pack-resources.py ${blob} ${stage} resource/public
    DEPENDS ${outputs} ${PROJECT_SOURCE_DIR}/scripts/pack-resources.py
    COMMENT "Packing resources ${symbol}"
    VERBATIM)
  vek_pack_library(${target} ${symbol} ${blob})
endfunction()
