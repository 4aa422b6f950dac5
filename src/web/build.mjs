// Builds the terminal page: the modules under page/ bundled with xterm.js into
// one script, xterm.js's CSS and the page's own into one style, both placed
// into the template terminal.html; written as the page itself and as a C++
// source that holds it. Usage: node build.mjs <output.html> <output.cpp>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const [output, outputCpp] = process.argv.slice(2);
if (!output || !outputCpp) {
  console.error('usage: node build.mjs <output.html> <output.cpp>');
  process.exit(2);
}

// xterm.js's DOM renderer gives cells with a 24-bit colour (or a contrast
// correction) a style attribute, which the page's policy refuses without
// 'unsafe-inline'. The same declarations set through the element's CSSOM
// style are allowed, so the one function that does it is rewritten to that.
const STYLE_ATTRIBUTE = '_addStyle(t,e){t.setAttribute("style",`${t.getAttribute("style")||""}${e};`)}';
const STYLE_CSSOM = '_addStyle(t,e){t.style.cssText+=`${e};`}';
let patched = 0;
const cssomStyles = {
  name: 'cssom-styles',
  setup(build) {
    build.onLoad({ filter: /[\\/]@xterm[\\/]xterm[\\/]lib[\\/]xterm\.m?js$/ }, (args) => {
      const text = fs.readFileSync(args.path, 'utf8');
      if (!text.includes(STYLE_ATTRIBUTE)) {
        return { errors: [{ text: `${args.path}: the style attribute writer to rewrite was not found` }] };
      }
      patched += 1;
      return { contents: text.replace(STYLE_ATTRIBUTE, () => STYLE_CSSOM), loader: 'js' };
    });
  },
};

const common = { bundle: true, minify: true, write: false, logLevel: 'error', absWorkingDir: here };
const script = await esbuild.build({
  ...common,
  plugins: [cssomStyles],
  entryPoints: ['page/main.js'],
  format: 'iife',
  target: 'es2022',
  legalComments: 'none',
});
const style = await esbuild.build({ ...common, entryPoints: ['page/page.css'], loader: { '.css': 'css' } });
if (patched !== 1) {
  console.error('build.mjs: xterm.js was not bundled from the expected file');
  process.exit(1);
}
const js = script.outputFiles[0].text.trim();
const css = style.outputFiles[0].text.trim();

// Neither part may end its element early or contain a placeholder the service fills in.
for (const [name, text, closing] of [['script', js, /<\/script/i], ['style', css, /<\/style/i]]) {
  if (closing.test(text) || /<!--/.test(text) || /__CSP_NONCE__|__BOOT_JSON__/.test(text) ||
      /setAttribute\("style"/.test(text)) {
    console.error(`build.mjs: the bundled ${name} contains text that would break the page`);
    process.exit(1);
  }
}

const template = fs.readFileSync(path.join(here, 'terminal.html'), 'utf8');
const page = template.replace('/*PAGE_STYLE*/', () => css).replace('/*PAGE_SCRIPT*/', () => js);

// The C++ source: raw string literals of at most 64 KiB each, joined by the compiler.
const delimiter = 'tesslinpage';
if (page.includes(')' + delimiter + '"')) {
  console.error('build.mjs: the page contains the raw string delimiter');
  process.exit(1);
}
const pieces = [];
for (let at = 0; at < page.length; ) {
  let end = Math.min(page.length, at + 65536);
  // Never split a surrogate pair.
  if (end < page.length && /[\ud800-\udbff]/.test(page[end - 1])) end -= 1;
  pieces.push(`R"${delimiter}(${page.slice(at, end)})${delimiter}"`);
  at = end;
}
const cpp =
  '// Generated from src/web at build time by src/web/build.mjs. Do not edit.\n' +
  '#include <string_view>\n' +
  'namespace tesslin {\n' +
  'namespace {\n' +
  `constexpr char pageBytes[] =\n${pieces.join('\n')};\n` +
  '}  // namespace\n' +
  'extern const std::string_view terminalPageTemplate{pageBytes, sizeof pageBytes - 1};\n' +
  '}  // namespace tesslin\n';

for (const [file, text] of [[output, page], [outputCpp, cpp]]) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file + '.tmp', text);
  fs.renameSync(file + '.tmp', file);
}
