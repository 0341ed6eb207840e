// XML to Lua tables through pugixml. The text reaches pugixml as Latin-1, one
// character per byte as every text argument is read, and pugixml hands back the
// characters (references above 255 included) as UTF-8: exactly the bytes the
// text push would give, so they are pushed as they are.
#include "scripting/lua_xml.h"

#include <cstdint>
#include <string>

#include "foundation/lanternhop_exception.h"
#include "scripting/lua_function.h"

namespace lanternhop {
namespace {

// Character data is kept whole: blank pieces between child elements are text too.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

void push_element_at_depth(LuaState state, const pugi::xml_node& element, int depth) {
  check_nesting_depth(depth);
  // The element's table, "children", the children's table and a position.
  ensure_stack_space(state, 4);
  lua::newtable(state);
  lua::pushbytes(state, "name");
  lua::pushbytes(state, element.name());
  lua::settable(state, -3);

  std::string text;
  for (const pugi::xml_node& child : element.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  lua::pushbytes(state, "text");
  lua::pushbytes(state, text);
  lua::settable(state, -3);

  lua::pushbytes(state, "children");
  lua::newtable(state);
  std::int64_t position = 0;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    lua::pushinteger(state, ++position);
    push_element_at_depth(state, child, depth + 1);
    lua::settable(state, -3);
  }
  lua::settable(state, -3);
}

}  // namespace

void push_xml_element(LuaState state, const pugi::xml_node& element) { push_element_at_depth(state, element, 1); }

int simplexmldata_to_table(LuaState state) {
  std::string text = peek_param<std::string>(state, 1);
  // No XML text holds one, and pugixml would silently end the document there.
  if (std::size_t zero = text.find('\0'); zero != std::string::npos)
    throw LanternhopException::Internal("Invalid XML: a zero byte at offset " + std::to_string(zero));
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_latin1);
  if (parsed.status == pugi::status_no_document_element)
    throw LanternhopException::Internal("No XML element in the text");
  if (!parsed)
    throw LanternhopException::Internal("Invalid XML: " + std::string(parsed.description()) + " at offset " +
                                        std::to_string(parsed.offset));
  push_xml_element(state, document.document_element());
  return 1;
}

}  // namespace lanternhop
