# Installs llama-server and the libraries it loads into SCRIVLET_LLAMA_DEST (under the prefix),
# from the release's build folder SCRIVLET_LLAMA_BIN. Each library is installed once, as a file
# under the name the server looks for (its soname, or the plain name of a CPU variant that ggml
# finds by listing the folder); the development links and the quantize tool's library stay out.
# Libraries are not executable; everything is stripped when the install strips (as a package's does).
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE prefix)
set(dest "$ENV{DESTDIR}${prefix}/${SCRIVLET_LLAMA_DEST}")
file(MAKE_DIRECTORY "${dest}")
file(GLOB candidates "${SCRIVLET_LLAMA_BIN}/*.so" "${SCRIVLET_LLAMA_BIN}/*.so.*")
set(libraries)
foreach(path IN LISTS candidates)
  cmake_path(GET path FILENAME name)
  if(name MATCHES "^libllama-quantize")
    continue()
  endif()
  if(IS_SYMLINK "${path}")
    if(name MATCHES "\\.so\\.[0-9]+$")  # the soname link
      list(APPEND libraries "${path}")
    endif()
  elseif(name MATCHES "\\.so$")  # a module without a version
    list(APPEND libraries "${path}")
  endif()
endforeach()
foreach(path IN LISTS libraries ITEMS "${SCRIVLET_LLAMA_BIN}/llama-server")
  cmake_path(GET path FILENAME name)
  set(target "${dest}/${name}")
  message(STATUS "Installing: ${target}")
  file(REMOVE "${target}")
  file(COPY_FILE "${path}" "${target}")  # the content, a link followed
  if(name STREQUAL "llama-server")
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                       WORLD_EXECUTE)
  else()
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  if(CMAKE_INSTALL_DO_STRIP AND SCRIVLET_STRIP)
    execute_process(COMMAND "${SCRIVLET_STRIP}" --strip-unneeded --remove-section=.comment --remove-section=.note
                            "${target}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
endforeach()
