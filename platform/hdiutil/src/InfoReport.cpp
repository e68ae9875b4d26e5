/*
 * Turns the attached images into an XML property list with libplist: an "images" array holding,
 * for each image, its path and a one-element list with its device entry. With no images the array
 * is still there, but empty.
 */
#include "InfoReport.h"

#include "ToolError.h"

#include <plist/plist.h>

#include <memory>

namespace hdiutil {
namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct XmlDeleter {
  void operator()(char* xml) const { plist_to_xml_free(xml); }
};

} // namespace

std::string InfoReport::xml(const std::vector<AttachedImage>& images) {
  // Only the root needs an owner: a container takes over the nodes put into it, so freeing the
  // root frees the whole attached tree.
  PlistPtr root(plist_new_dict());
  plist_t list = plist_new_array();
  for (const auto& image : images) {
    plist_t entity = plist_new_dict();
    plist_dict_set_item(entity, "dev-entry", plist_new_string(image.devEntry.c_str()));
    plist_t entities = plist_new_array();
    plist_array_append_item(entities, entity);
    plist_t item = plist_new_dict();
    plist_dict_set_item(item, "image-path", plist_new_string(image.imagePath.c_str()));
    plist_dict_set_item(item, "system-entities", entities);
    plist_array_append_item(list, item);
  }
  plist_dict_set_item(root.get(), "images", list);

  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &text, &length);
  std::unique_ptr<char, XmlDeleter> owned(text);
  if (!text) throw ToolError("info: cannot write the property list");
  return std::string(text, length);
}

} // namespace hdiutil
