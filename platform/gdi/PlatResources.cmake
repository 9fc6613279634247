# plat_embed_bitmaps(<target> <id> <file.bmp> [<id> <file.bmp> ...])
# Embeds BMP files in a library at build time and registers them as its
# bitmap resources when the library loads (LoadBitmap/LoadImage by id with the
# library's module handle find them).
function(plat_embed_bitmaps target)
  plat_embed_resources(${target} bitmaps ${ARGN})
endfunction()

# plat_draw_bitmaps(<pairs var> SCRIPT <script.py> PREFIX <prefix> IDS <id>...
#                   [DEPENDS <file>...] [BYPRODUCTS <file>...])
# Runs a drawing script at build time (python3 <script.py> <build folder>) that
# writes <prefix><id>.bmp into this folder's build folder for every id, and
# appends the id and file pairs to <pairs var> for plat_embed_bitmaps. DEPENDS:
# further inputs of the script (modules it imports); BYPRODUCTS: other files it
# writes there (names relative to the build folder).
function(plat_draw_bitmaps pairs_var)
  cmake_parse_arguments(D "" "SCRIPT;PREFIX" "IDS;DEPENDS;BYPRODUCTS" ${ARGN})
  if(NOT D_SCRIPT OR NOT D_IDS)
    message(FATAL_ERROR "plat_draw_bitmaps: SCRIPT and IDS expected")
  endif()
  get_filename_component(script ${D_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(files "")
  set(pairs ${${pairs_var}})
  foreach(id ${D_IDS})
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${D_PREFIX}${id}.bmp)
    list(APPEND files ${file})
    list(APPEND pairs ${id} ${file})
  endforeach()
  list(TRANSFORM D_BYPRODUCTS PREPEND ${CMAKE_CURRENT_BINARY_DIR}/)
  list(TRANSFORM D_DEPENDS REPLACE "^([^/])" "${CMAKE_CURRENT_SOURCE_DIR}/\\1")
  add_custom_command(OUTPUT ${files} ${D_BYPRODUCTS}
    COMMAND /usr/bin/python3 -B ${script} ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${script} ${D_DEPENDS} VERBATIM)
  set(${pairs_var} ${pairs} PARENT_SCOPE)
endfunction()

# plat_embed_icons(<target> <id> <file.ico> ...): the same for icon files
# (LoadIcon/LoadImage(IMAGE_ICON) by id with the library's module handle).
function(plat_embed_icons target)
  plat_embed_resources(${target} icons ${ARGN})
endfunction()

function(plat_embed_resources target kind)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "plat_embed_bitmaps: pairs of id and file expected")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${kind}.cpp)
  set(deps "")
  set(pairs "")
  while(args)
    list(POP_FRONT args id file)
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_ABSOLUTE ${file})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      else()
        set(abs ${CMAKE_CURRENT_BINARY_DIR}/${file})
      endif()
    endif()
    list(APPEND deps ${abs})
    list(APPEND pairs "${id}=${abs}")
  endwhile()
  string(REPLACE ";" "|" pairs "${pairs}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DPAIRS=${pairs} -DKIND=${kind} -P ${PLAT_RESOURCES_SCRIPT}
    DEPENDS ${deps} ${PLAT_RESOURCES_SCRIPT}
    COMMENT "Embedding ${kind} of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Each generated file registers its resources under the same file-local name.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
set(PLAT_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_bitmaps.cmake CACHE INTERNAL "")
