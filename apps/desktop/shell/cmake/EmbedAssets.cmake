# Writes OUT: a C++ source holding every file that DIST/manifest.json lists (pulled in with the
# assembler's .incbin, so the build never converts bytes to text) and the security policy.
file(READ "${DIST}/manifest.json" manifest)
string(JSON csp GET "${manifest}" csp)
string(JSON count LENGTH "${manifest}" assets)
math(EXPR last "${count} - 1")
set(asm "")
set(decls "")
set(rows "")
foreach(i RANGE ${last})
  string(JSON path GET "${manifest}" assets ${i})
  set(file "${DIST}${path}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "embed: ${file} is listed but missing")
  endif()
  # The digest ties this source to the file's bytes: new bytes, new source, a fresh object.
  file(SHA256 "${file}" digest)
  string(APPEND decls "// ${path}: sha256 ${digest}\n")
  string(APPEND asm "  \".global wisko_asset_${i}\\n.hidden wisko_asset_${i}\\n.balign 16\\nwisko_asset_${i}:\\n.incbin \\\"${file}\\\"\\n.global wisko_asset_${i}_end\\n.hidden wisko_asset_${i}_end\\nwisko_asset_${i}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const std::uint8_t wisko_asset_${i}[];\nextern \"C\" const std::uint8_t wisko_asset_${i}_end[];\n")
  string(APPEND rows "    {\"${path}\", {wisko_asset_${i}, static_cast<std::size_t>(wisko_asset_${i}_end - wisko_asset_${i})}},\n")
endforeach()
set(text "// Generated from the web UI's dist/ at build time.
#include <cstddef>
#include <cstdint>

#include \"wisko_desktop/shell/assets.hpp\"

__asm__(\".pushsection .rodata\\n\"
${asm}  \".popsection\\n\");

${decls}
namespace wisko_desktop::shell {

std::span<const Asset> embedded_assets() {
  static const Asset kAssets[] = {
${rows}  };
  return kAssets;
}

std::string_view content_security_policy() {
  return R\"wisko(${csp})wisko\";
}

}  // namespace wisko_desktop::shell
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
