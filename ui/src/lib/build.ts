// Values fixed when the page is built. The manifest address is the same value as the back end's
// default manifest endpoint (CMake: ZRV_MANIFEST_ENDPOINT); the build may override it through
// VITE_ZRV_MANIFEST_ENDPOINT.
export const APP_VERSION = '1.0.6';
export const APP_TITLE = 'Kelvra工具箱';

export const default_manifest_url: string =
  (import.meta.env?.VITE_ZRV_MANIFEST_ENDPOINT as string | undefined) ||
  'https://www.kelvra.example/wp-json/kelvra-toolbox/v1/manifest';

/** The manifest address without its trailing "/manifest". */
export const default_service_base: string = default_manifest_url.replace(/\/manifest$/, '');
