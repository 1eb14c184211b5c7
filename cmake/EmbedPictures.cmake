# The program's pictures (app/pictures/*.rgba: premultiplied RGBA rows, as tools/velora-pictures
# draws them) made into the C++ source that serves them, app/Pictures.h's functions, in the
# build folder. Runs at configure time, again whenever a picture changes.
function(velora_embed_pictures output)
  set(dir ${PROJECT_SOURCE_DIR}/app/pictures)
  # name in the source, file, width, height
  set(pictures "Donate donate-93x27.rgba 93 27" "Icon16 icon-16x16.rgba 16 16"
               "Icon32 icon-32x32.rgba 32 32" "Icon48 icon-48x48.rgba 48 48")
  set(text "// Made by the build from app/pictures; change the drawing in tools/velora-pictures.\n")
  string(APPEND text "#include \"app/Pictures.h\"\n\n#include <cstdint>\n\nnamespace velora {\n\n")
  string(APPEND text "namespace {\n\n")
  foreach(picture IN LISTS pictures)
    separate_arguments(fields UNIX_COMMAND "${picture}")
    list(GET fields 0 name)
    list(GET fields 1 file)
    list(GET fields 2 width)
    list(GET fields 3 height)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/${file})
    file(READ ${dir}/${file} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR expected "${width} * ${height} * 4 * 2")
    if(NOT digits EQUAL expected)
      message(FATAL_ERROR "${dir}/${file} is not ${width} x ${height} pixels of 4 bytes")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # 32 bytes a line.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n    " bytes "${bytes}")
    string(APPEND text "constexpr std::uint8_t ${name}[] = {\n    ${bytes}\n};\n\n")
  endforeach()
  string(APPEND text "}  // namespace\n\n"
         "TRgbaImage DonatePicture() {\n  return {93, 27, Donate};\n}\n\n"
         "std::vector<TRgbaImage> WindowIcon() {\n"
         "  return {{16, 16, Icon16}, {32, 32, Icon32}, {48, 48, Icon48}};\n}\n\n"
         "}  // namespace velora\n")
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()
