# The files of packlog's page: the name each is served under (below "/"), then its file. Files
# under node_modules/ come from the npm packages that package-lock.json here pins, which the build
# installs into its own folder; the others are in this folder.
# Read by the build (to know what the embedded source depends on) and by embed_web_assets.cmake.
set(ZELK_WEB_ASSETS
  index.html        assets/index.html
  app.js            assets/app.js
  style.css         assets/style.css
  uPlot.iife.min.js node_modules/uplot/dist/uPlot.iife.min.js
  uPlot.min.css     node_modules/uplot/dist/uPlot.min.css
)

# Sets out to where file of the list is: below packages_dir for an npm package's file, below
# source_dir otherwise.
function(zelk_web_asset_path file source_dir packages_dir out)
  if(file MATCHES "^node_modules/")
    set(${out} ${packages_dir}/${file} PARENT_SCOPE)
  else()
    set(${out} ${source_dir}/${file} PARENT_SCOPE)
  endif()
endfunction()
