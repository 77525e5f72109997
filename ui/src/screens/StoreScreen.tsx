import { PlaceholderScreen } from './PlaceholderScreen';

export type StoreMode = 'free' | 'pro';
export type CatalogueKind = 'indicator' | 'ea';

export function StoreScreen({ mode, kind = 'indicator' }: { mode: StoreMode; kind?: CatalogueKind }) {
  return (
    <PlaceholderScreen
      screen={`${kind === 'ea' ? 'ea' : 'store'}${mode === 'pro' ? '-pro' : ''}`}
      navKey={kind === 'ea' ? 'ea_store' : 'store'}
    />
  );
}
