/*
 * Lists a RAR archive by opening it for listing, then reading one header at a time until the
 * reader reports none left, skipping each entry's data and recording the entry's name, size,
 * directory flag, encryption and modification time. scan_rar also collects the safe relative
 * targets of copy links, and list_rar returns only its listing. A missing-password failure,
 * whether at open, at a header or while skipping, becomes an empty listing marked as needing a
 * password with names hidden. Any other failure becomes an error.
 */
#include "core/rar/rar_listing.h"

#include "core/common/extract_rules.h"
#include "core/rar/rar_archive.h"

namespace morvek {
namespace {

ArchiveListing hidden_listing() {
  ArchiveListing listing;
  listing.needs_password = true;
  listing.names_hidden = true;
  return listing;
}

Result<RarScan> listing_failure(const RarFailure& failure) {
  // This also applies partway through a scan, so entries already read are discarded in favour of
  // the hidden listing.
  if (failure.code == kRarMissingPassword) return RarScan{hidden_listing(), {}};
  return std::unexpected(rar_error(failure));
}

}  // namespace

Result<ArchiveListing> list_rar(const std::filesystem::path& archive, std::string_view password) {
  MORVEK_ASSIGN_OR_RETURN(RarScan scan, scan_rar(archive, password));
  return std::move(scan.listing);
}

Result<RarScan> scan_rar(const std::filesystem::path& archive, std::string_view password) {
  auto opened = RarArchive::open(archive, RarArchive::Purpose::List, password);
  if (!opened) return listing_failure(opened.error());
  RarArchive& rar = *opened;

  RarScan scan;
  ArchiveListing& listing = scan.listing;
  bool any_encrypted = false;
  for (;;) {
    auto header = rar.next_header();
    if (!header) return listing_failure(header.error());
    // An empty optional from next_header ends the listing normally.
    if (!*header) break;
    // The skip happens before the entry is recorded, so a failure while skipping fails the scan
    // rather than listing a partial entry.
    if (auto skipped = rar.skip(); !skipped) return listing_failure(skipped.error());
    RarHeader& h = **header;
    if (h.link == RarLinkKind::Copy) {
      // Targets that safe_relative_path rejects are left out of copy_sources without an error.
      if (const auto source = safe_relative_path(h.link_target)) {
        scan.copy_sources.insert(source->generic_string());
      }
    }
    any_encrypted = any_encrypted || h.encrypted;
    listing.entries.push_back(ArchiveEntryInfo{
        .name = std::move(h.name),
        .size = h.size,
        .is_dir = h.is_dir,
        .encrypted = h.encrypted,
        .modified = h.modified,
    });
  }
  // Any non-empty password clears this, even a wrong one, because listing never decrypts entry
  // data.
  listing.needs_password = any_encrypted && password.empty();
  return scan;
}

}  // namespace morvek
