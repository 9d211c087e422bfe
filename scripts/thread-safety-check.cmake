# Clang's thread-safety analysis of the lock annotations (platform/system/thread_safety.h): a real
# build with clang of every library of the project (the target zorvel_libraries, which the project
# fills from its own library list), each library compiling with -Wthread-safety
# -Werror=thread-safety. Fails where clang++ is missing. Usage:
#   cmake [-DBUILD_DIR=build-clang] -P scripts/thread-safety-check.cmake
# BUILD_DIR is configured here, with clang and without tests, when it is not a build tree yet; an
# existing tree (the test command's, which CI builds with clang) is used as it is, and refused
# unless clang configured it.
if(NOT BUILD_DIR)
  set(BUILD_DIR build-clang)
endif()
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
find_program(CLANGXX NAMES clang++ clang++-14)
find_program(CLANG NAMES clang clang-14)
if(NOT CLANGXX OR NOT CLANG)
  message(FATAL_ERROR "thread-safety analysis: clang++ not found (scripts/install-deps.sh installs it)")
endif()
if(NOT EXISTS "${BUILD_DIR}/CMakeCache.txt")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${source_dir}" -B "${BUILD_DIR}" -G Ninja
                          -DCMAKE_C_COMPILER=${CLANG} -DCMAKE_CXX_COMPILER=${CLANGXX} -DZORVEL_BUILD_TESTS=OFF
                          -DZORVEL_BUILD_BENCH=OFF
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "thread-safety analysis: configuring ${BUILD_DIR} failed")
  endif()
endif()
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" compiler REGEX "^CMAKE_CXX_COMPILER:")
if(NOT compiler MATCHES "clang")
  message(FATAL_ERROR "thread-safety analysis: ${BUILD_DIR} is configured with ${compiler}, not clang")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target zorvel_libraries RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "thread-safety analysis: building the libraries with clang in ${BUILD_DIR} failed")
endif()
message(STATUS "thread-safety analysis: every library of ${BUILD_DIR} built clean")
