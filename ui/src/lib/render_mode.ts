// Whether the web engine draws the page in software (a computer or virtual server without a graphics
// card: Chromium's SwiftShader or WebView2's WARP, Mesa's llvmpipe under WebKitGTK). There a blur of what
// lies behind an overlay is worked out again on the processor for every frame the overlay changes in, so
// such effects give way to a plain look (the class below on the document, read by the style sheet).

/** Put on the document's root element when the engine draws in software. */
export const SOFTWARE_RENDER_CLASS = 'zrv-software-render';

// What the engines name their software renderers as.
const SOFTWARE_RENDERER = /swiftshader|llvmpipe|softpipe|software|basic render|warp|lavapipe/i;

/** True for a renderer name of a software renderer; an engine without WebGL counts as one too. */
export function is_software_renderer(renderer: string | null): boolean {
  return renderer === null || SOFTWARE_RENDERER.test(renderer);
}

/** The name of the engine's WebGL renderer, or null when it offers no WebGL. */
export function webgl_renderer(doc: Document = document): string | null {
  const canvas = doc.createElement('canvas');
  let gl: WebGLRenderingContext | null = null;
  try {
    gl = canvas.getContext('webgl', { failIfMajorPerformanceCaveat: false });
  } catch {
    gl = null;
  }
  if (!gl) return null;
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return typeof name === 'string' ? name : '';
  } finally {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}

/** Marks the document when the engine draws in software. Once a page; call when the page is idle. */
export function mark_render_mode(doc: Document = document): boolean {
  const software = is_software_renderer(webgl_renderer(doc));
  doc.documentElement.classList.toggle(SOFTWARE_RENDER_CLASS, software);
  return software;
}
