// The page loads the dictionary of its language only, and another when the language changes to it.
import i18next from 'i18next';
import { describe, expect, it } from 'vitest';

import { init_translations, is_translation_key, load_dictionary, remembered_text, set_language, translate } from '.';

describe('dictionaries as they are loaded', () => {
  it('starts with its language\'s dictionary only and takes the other up on a switch', async () => {
    await load_dictionary('zh-CN');
    init_translations('zh-CN');
    expect(i18next.hasResourceBundle('en-US', 'translation')).toBe(false);
    expect(translate('common.cancel')).toBe('取消');
    expect(remembered_text('common.cancel')).toBe('取消');
    expect(is_translation_key('welcome.step4_title')).toBe(false); // English only

    const switched = set_language('en-US');
    await switched;
    expect(i18next.language).toBe('en-US');
    expect(translate('common.cancel')).toBe('Cancel');
    expect(remembered_text('common.cancel')).toBe('Cancel');
    expect(is_translation_key('welcome.step4_title')).toBe(true);
    // Back to Chinese, already there: at once.
    void set_language('zh-CN');
    expect(translate('common.cancel')).toBe('取消');
  });
});
