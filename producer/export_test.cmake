# Installs the producer component of BUILD_DIR into WORK_DIR/prefix, then
# builds and runs the C consumer against it, once through pkg-config and once
# through find_package(quorl). Any failure is fatal.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}\nexit ${rc}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component producer)

file(GLOB_RECURSE pc_files ${prefix}/*/quorl.pc)
list(LENGTH pc_files n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one quorl.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs quorl)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
find_program(CC NAMES cc gcc clang REQUIRED)
run(${CC} -std=c11 -Wall -Wextra -Werror ${CONSUMER_DIR}/consumer.c ${flags}
    -Wl,-rpath,${lib_dir} -o ${WORK_DIR}/consumer_pc)
run(${WORK_DIR}/consumer_pc)
if(NOT last_output MATCHES "consumer ok")
  message(FATAL_ERROR "pkg-config consumer printed: ${last_output}")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer_build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_RPATH=${lib_dir})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer_build)
run(${WORK_DIR}/consumer_build/consumer)
if(NOT last_output MATCHES "consumer ok")
  message(FATAL_ERROR "find_package consumer printed: ${last_output}")
endif()
message(STATUS "installed library works through pkg-config and find_package")
