#include "core/rar/rar_listing.h"

#include "core/rar/rar_archive.h"

namespace morvek {
namespace {

ArchiveListing hidden_listing() {
  ArchiveListing listing;
  listing.needs_password = true;
  listing.names_hidden = true;
  return listing;
}

Result<ArchiveListing> listing_failure(const RarFailure& failure) {
  if (failure.code == kRarMissingPassword) return hidden_listing();
  return std::unexpected(rar_error(failure));
}

}  // namespace

Result<ArchiveListing> list_rar(const std::filesystem::path& archive, std::string_view password) {
  auto opened = RarArchive::open(archive, RarArchive::Purpose::List, password);
  if (!opened) return listing_failure(opened.error());
  RarArchive& rar = *opened;

  ArchiveListing listing;
  bool any_encrypted = false;
  for (;;) {
    auto header = rar.next_header();
    if (!header) return listing_failure(header.error());
    if (!*header) break;
    if (auto skipped = rar.skip(); !skipped) return listing_failure(skipped.error());
    RarHeader& h = **header;
    any_encrypted = any_encrypted || h.encrypted;
    listing.entries.push_back(ArchiveEntryInfo{
        .name = std::move(h.name),
        .size = h.size,
        .is_dir = h.is_dir,
        .encrypted = h.encrypted,
        .modified = h.modified,
    });
  }
  listing.needs_password = any_encrypted && password.empty();
  return listing;
}

}  // namespace morvek
