# The files of packlog's page: the name each is served under (below "/"), then its file here.
# Read by the build (to know what the embedded source depends on) and by embed_web_assets.cmake.
set(ZELK_WEB_ASSETS
  index.html        assets/index.html
  app.js            assets/app.js
  style.css         assets/style.css
  uPlot.iife.min.js node_modules/uplot/dist/uPlot.iife.min.js
  uPlot.min.css     node_modules/uplot/dist/uPlot.min.css
)
