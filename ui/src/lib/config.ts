// Settings of the build.

/** The platform address offered when the user has entered none. */
export const DEFAULT_PLATFORM_ADDRESS = 'https://agent.mirel.example';

export const NODE_DOWNLOAD_URL = 'https://nodejs.org/en/download';
export const UV_INSTALL_URL = 'https://docs.astral.sh/uv/getting-started/installation/';

export const PRODUCT_NAME = 'Mirel Agent';
