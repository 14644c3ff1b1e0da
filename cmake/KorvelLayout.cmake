# Include paths that hold the layering.
#
# Sources name a header by its folder in the tree ("crypto/RCPExecutor.h"). The tree's root is
# never an include folder: each library target gets an include root of its own in the build
# tree that holds links to exactly its own headers under their folder name. A target's include
# path is then its own root, the contracts folder (include/, through korvel_contracts) and the
# roots of the targets it links, so a header of a target it does not link is not found and the
# include fails to compile.
set(KORVEL_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)
# Roots are made anew on every configure: a header that was moved or deleted leaves no link.
file(REMOVE_RECURSE ${KORVEL_INCLUDE_ROOTS})

# korvel_headers(<target> <folder> [PRIVATE] [HEADERS name...] [EXCLUDE name...])
# Publishes the headers of <folder> (a path below the source tree; all its *.h when HEADERS is
# not given, less EXCLUDE) as "<folder>/<name>". PRIVATE keeps them to the target's own
# sources (a shared library or a program, whose headers nobody else includes). An INTERFACE
# target publishes through INTERFACE.
function(korvel_headers target folder)
  cmake_parse_arguments(H "PRIVATE" "" "HEADERS;EXCLUDE" ${ARGN})
  set(source ${CMAKE_SOURCE_DIR}/${folder})
  if(NOT H_HEADERS)
    file(GLOB H_HEADERS CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h)
  endif()
  if(H_EXCLUDE)
    list(REMOVE_ITEM H_HEADERS ${H_EXCLUDE})
  endif()
  set(root ${KORVEL_INCLUDE_ROOTS}/${target})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header ${H_HEADERS})
    if(NOT EXISTS ${source}/${header})
      message(FATAL_ERROR "korvel_headers(${target}): ${folder}/${header} does not exist")
    endif()
    file(CREATE_LINK ${source}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(H_PRIVATE)
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# The contracts between programs: the interfaces one library serves and another calls
# (include/korvel/). Both sides compile against these headers.
find_path(KORVEL_P11KIT_INCLUDE p11-kit/pkcs11.h PATH_SUFFIXES p11-kit-1 REQUIRED)
add_library(korvel_contracts INTERFACE)
target_include_directories(korvel_contracts INTERFACE ${CMAKE_SOURCE_DIR}/include ${KORVEL_P11KIT_INCLUDE})

# The platform layer's headers alone, for the libraries that build in a platform source
# rather than linking korvel_platform (the CryptoAPI library, VoRI).
add_library(korvel_platform_headers INTERFACE)
korvel_headers(korvel_platform_headers platform)
target_include_directories(korvel_platform_headers INTERFACE ${CMAKE_BINARY_DIR}/generated)
# The selection callback's contract names CryptoAPI types.
target_link_libraries(korvel_contracts INTERFACE korvel_platform_headers)
