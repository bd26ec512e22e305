// HardcodedGameStuff/Addresses: where the reference data and the latest-version text
// are fetched from. The five bases are build-time settings (CMake cache variables
// QUILLMAR_SITE_BASE_URL, QUILLMAR_DATA_FOLDER_URL, QUILLMAR_MAIN_SOURCE_URL,
// QUILLMAR_FAXBOT_LIST_URL and QUILLMAR_USERSCRIPT_HOST_URL, passed to this library
// as compile definitions); their defaults are placeholders under the reserved
// ".invalid" domain, so a build that does not set them downloads nothing.
//
// Every address is a plain "http://" URL text, parsed with mkuri where it is fetched.
//
// Thread contract: constants; any thread.
#pragma once

#include <string>

namespace HardcodedGameStuff {

// The product's web site, without a final "/".
std::string site_base_url();
// site_base_url() + "/quillmar/files/data-mirror/": the mirror of every data file.
std::string mirror_folder_url();
// site_base_url() + "/quillmar/latest-version".
std::string latest_version_url();

// The community game-data repository's data folder, ending in "/" (its path ends in
// "src/data/"): the source of the tab-separated files.
std::string repository_data_folder_url();
// The repository client's main source file (the semi-rare names), and its file name,
// the last segment of that URL, under which the mirror keeps it.
std::string main_source_url();
std::string main_source_file_name();

// The fax-bot service's monster list (path "/faxbot/faxbot.xml" on its host).
std::string faxbot_list_url();
// The user-script host, without a final "/"; scripts lie under "/scripts/source/".
std::string userscript_host_url();

}  // namespace HardcodedGameStuff
