/*
 * Empties the folder tree's cache in two separable parts, the rows and the search results; the
 * full clear runs both and also drops the vault key, the sorted folder ids and both pins.
 */
#include "state/tree_cache.h"

namespace tarnwick::state {

void TreeCache::clear_rows() {
    rows_key.reset();
    row_folders.clear();
    row_folder_ids.clear();
    rows.clear();
    row_tops.clear();
    rows_widest = 0;
}

void TreeCache::clear_search() {
    folders.clear();
    entries.clear();
    ids.clear();
    lowered = SecretString();  // wiped as it goes
    searches.clear();          // the queries wipe themselves
    matches_widest = 0;
    selection_id.clear();
    selection_known = false;
}

void TreeCache::clear() {
    key.reset();
    sorted_folders.clear();
    clear_rows();
    clear_search();
    active = {};
    menu = {};
}

}  // namespace tarnwick::state
