import { describe, expect, it } from 'vitest';

import { SOFTWARE_RENDER_CLASS, is_software_renderer, mark_render_mode } from './render_mode';

// A document whose canvas offers WebGL with the given renderer name (null: no WebGL at all).
function document_with(renderer: string | null) {
  const classes = new Set<string>();
  let lost = false;
  const gl = {
    RENDERER: 1,
    getParameter: (p: number) => (p === 2 ? renderer : 'WebKit WebGL'),
    getExtension: (name: string) =>
      name === 'WEBGL_debug_renderer_info' ? { UNMASKED_RENDERER_WEBGL: 2 } : { loseContext: () => (lost = true) },
  };
  const doc = {
    createElement: () => ({ getContext: () => (renderer === null ? null : gl) }),
    documentElement: {
      classList: { toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c)) },
    },
  } as unknown as Document;
  return { doc, classes, lost: () => lost };
}

describe('render mode', () => {
  it.each([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)', true],
    ['ANGLE (Microsoft, Microsoft Basic Render Driver (0x0000008C) Direct3D11 vs_5_0 ps_5_0, D3D11)', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)', false],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    [null, true],
  ])('%s counts as software: %s', (renderer, software) => {
    expect(is_software_renderer(renderer)).toBe(software);
  });

  it('marks the document only when the engine draws in software, and lets the probe context go', () => {
    const soft = document_with('llvmpipe (LLVM 15.0.6, 256 bits)');
    expect(mark_render_mode(soft.doc)).toBe(true);
    expect(soft.classes.has(SOFTWARE_RENDER_CLASS)).toBe(true);
    expect(soft.lost()).toBe(true);

    const gpu = document_with('ANGLE (AMD, AMD Radeon RX 6600 Direct3D11 vs_5_0 ps_5_0, D3D11)');
    expect(mark_render_mode(gpu.doc)).toBe(false);
    expect(gpu.classes.size).toBe(0);

    const none = document_with(null);
    expect(mark_render_mode(none.doc)).toBe(true);
    expect(none.classes.has(SOFTWARE_RENDER_CLASS)).toBe(true);
  });
});
